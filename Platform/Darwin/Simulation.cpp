/*
 * These functions answer the platform calls of Darwin.h from a directory holding a state file, an
 * event log, plain files standing in for device nodes and a `root` tree. A call first asks
 * `current` for that directory; an empty name means there is no simulation, and the call then
 * fails, falls back to the host or prints its text. Queries load a fresh snapshot without locking
 * and rely on the state file being replaced by a rename. Calls that alter the state append their
 * event first and then go through `change`, which reloads, edits and rewrites the state under an
 * exclusive file lock.
 */
#include "Platform/Darwin/Simulation.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef VORNEX_DARWIN_SYSTEM_STATE
// Used when the environment names no directory; a build can define the macro to move it.
#define VORNEX_DARWIN_SYSTEM_STATE "/var/lib/vornex/darwin"
#endif

namespace Darwin::Simulation {

// ---- the state file: one record per line, fields separated by tabs, with
// backslash, tab and newline escaped.

namespace {

// The backslash has to be escaped too, or a field holding a real backslash followed by `t` would
// be read back as a tab. An escaped field holds no raw tab or newline, so it can break neither the
// line nor the record.
std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::vector<std::string> splitLine(const std::string& line) {
    // Starting with one empty field means the result is never empty, so callers may read element 0
    // even for a blank line.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            // Any character other than `t` and `n` stands for itself, which is how a doubled
            // backslash becomes a single one. A lone backslash at the end of a line misses this
            // branch and is kept.
            fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string joinLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += escape(fields[i]);
    }
    line += '\n';
    return line;
}

// Base 0 lets a hand-written state file use decimal, 0x-prefixed hexadecimal or 0-prefixed octal.
// A field that is absent or not numeric counts as 0.
long long number(const std::vector<std::string>& f, size_t i) {
    return i < f.size() ? std::strtoll(f[i].c_str(), nullptr, 0) : 0;
}

std::string text(const std::vector<std::string>& f, size_t i) { return i < f.size() ? f[i] : std::string(); }

// The order within each list is kept and carries meaning: `getvfsbyname` derives type numbers from
// positions, and `statfs` lets the later of two mounts on one path win. The field order must match
// the indexes that `parse` reads.
std::string serialise(const State& s) {
    std::string out;
    auto add = [&](std::vector<std::string> f) { out += joinLine(f); };
    for (auto& v : s.strings) add({"sysctl-string", v.name, v.value});
    for (auto& v : s.ints) add({"sysctl-int", v.name, std::to_string(v.value)});
    for (auto& v : s.fileSystems) add({"vfs", v});
    for (auto& k : s.kexts) add({"kext", k.identifier, k.version, k.fileSystem});
    for (auto& d : s.devices)
        add({"device", d.name, std::to_string(d.rdev), d.busy ? "1" : "0", std::to_string(d.random),
             std::to_string(d.ioctlErrno)});
    for (auto& m : s.mounts) add({"mounted", m.path, m.type});
    add({"kext-load-result", std::to_string(s.kextLoadResult)});
    add({"kext-on-load", s.kextOnLoad.identifier, s.kextOnLoad.version, s.kextOnLoad.fileSystem});
    add({"kext-unload-result", std::to_string(s.kextUnloadResult)});
    add({"mount-errno", std::to_string(s.mountErrno)});
    add({"alert-response", std::to_string(s.alertResponse)});
    return out;
}

// Records of an unknown kind are skipped, and so vanish at the next rewrite. A single-valued
// record that is absent leaves the member as a new State has it; if it is repeated, the last one
// counts.
State parse(std::istream& in) {
    State s;
    // Strings come from the file alone: one already present in a new State would stand before the
    // file's record of the same name, and `State::string` returns the first match.
    s.strings.clear();
    std::string line;
    while (std::getline(in, line)) {
        auto f = splitLine(line);
        const std::string& kind = f[0];
        if (kind == "sysctl-string") s.strings.push_back({text(f, 1), text(f, 2)});
        else if (kind == "sysctl-int") s.ints.push_back({text(f, 1), int32_t(number(f, 2))});
        else if (kind == "vfs") s.fileSystems.push_back(text(f, 1));
        else if (kind == "kext") s.kexts.push_back({text(f, 1), text(f, 2), text(f, 3)});
        else if (kind == "device")
            s.devices.push_back({text(f, 1), uint32_t(number(f, 2)), number(f, 3) != 0, uint32_t(number(f, 4)),
                                 int(number(f, 5))});
        else if (kind == "mounted") s.mounts.push_back({text(f, 1), text(f, 2)});
        else if (kind == "kext-load-result") s.kextLoadResult = KextReturn(number(f, 1));
        else if (kind == "kext-on-load") s.kextOnLoad = {text(f, 1), text(f, 2), text(f, 3)};
        else if (kind == "kext-unload-result") s.kextUnloadResult = KextReturn(number(f, 1));
        else if (kind == "mount-errno") s.mountErrno = int(number(f, 1));
        else if (kind == "alert-response") s.alertResponse = AlertResponse(number(f, 1));
    }
    return s;
}

// Writes `content` under a temporary name and renames it over `path`, so a
// reader sees the old or the new file, never half of one. 0, or the errno of
// the step that failed (nothing is replaced then).
int writeFileAtomically(const std::string& path, const std::string& content) {
    // The temporary file sits beside the target so that the rename stays within one file system,
    // and the process id keeps two processes from sharing it.
    const std::string temporary = path + ".new." + std::to_string(getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    // A write may take only part of the content, so the loop goes on from `written`. An
    // interrupted write is retried, while a count of zero becomes EIO, since retrying it might
    // never end.
    for (size_t written = 0; written < content.size() && error == 0;) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count > 0) written += size_t(count);
        else if (count < 0 && errno != EINTR) error = errno;
        else if (count == 0) error = EIO;
    }
    // On Linux an interrupted close has still released the descriptor, so EINTR is not counted as
    // a failure.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

std::string hex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    auto bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        // High half first: the byte 0x4F becomes "4f". `fromHex` reverses this.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

// For a file system `x` at version 1.2 this registers the type `x`, sets the string
// `vfs.generic.x.version.number` to "1.2" and sets two integers to 0. Unloading finds these
// variables again by their prefix. An extension without a file system only joins the list.
void State::loadKext(const Kext& kext) {
    kexts.push_back(kext);
    if (kext.fileSystem.empty()) return;
    // A type is registered once, so loading a second extension for it leaves the existing type
    // numbers alone.
    if (std::find(fileSystems.begin(), fileSystems.end(), kext.fileSystem) == fileSystems.end())
        fileSystems.push_back(kext.fileSystem);
    std::string prefix = "vfs.generic." + kext.fileSystem + ".";
    setString(prefix + "version.number", kext.version);
    setInt(prefix + "control.tunables_initialized", 0);
    setInt(prefix + "tunables.admin_group", 0);
}

// Replacing in place keeps names unique within the list, so a lookup cannot meet an outdated value
// first.
void State::setString(const std::string& name, const std::string& value) {
    for (auto& v : strings)
        if (v.name == name) {
            v.value = value;
            return;
        }
    strings.push_back({name, value});
}

void State::setInt(const std::string& name, int32_t value) {
    for (auto& v : ints)
        if (v.name == name) {
            v.value = value;
            return;
        }
    ints.push_back({name, value});
}

// The pointer leads into the vector and is valid only until `strings` changes or the State goes
// away; `integer` has the same limit.
const std::string* State::string(const std::string& name) const {
    for (auto& v : strings)
        if (v.name == name) return &v.value;
    return nullptr;
}

const int32_t* State::integer(const std::string& name) const {
    for (auto& v : ints)
        if (v.name == name) return &v.value;
    return nullptr;
}

std::string devicePath(const std::string& directory, const std::string& name) {
    return directory + "/dev/" + name;
}

// No separator is added, so `path` must begin with a slash: "/sim" and "/Library" give
// "/sim/root/Library".
std::string rootPath(const std::string& directory, const std::string& path) { return directory + "/root" + path; }

void save(const std::string& directory, const State& state) {
    ::mkdir(directory.c_str(), 0755);
    ::mkdir((directory + "/dev").c_str(), 0755);
    ::mkdir((directory + "/root").c_str(), 0755);
    // The device files must exist before use, because `Darwin::open` never creates them and
    // `deviceOf` recognises a descriptor by comparing it with the file on disk.
    for (auto& d : state.devices) {
        int fd = ::open(devicePath(directory, d.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }
    (void)writeFileAtomically(directory + "/state", serialise(state));
}

State load(const std::string& directory) {
    std::ifstream in(directory + "/state");
    // Without a state file the result has no strings, just as `parse` would give for an empty
    // file.
    if (!in) {
        State empty;
        empty.strings.clear();
        return empty;
    }
    return parse(in);
}

std::vector<Event> events(const std::string& directory) {
    std::vector<Event> out;
    std::ifstream in(directory + "/events");
    std::string line;
    while (std::getline(in, line)) {
        auto f = splitLine(line);
        // The first field is the kind of event, the rest are its arguments in the order `record`
        // was given them.
        Event e{f[0], std::vector<std::string>(f.begin() + 1, f.end())};
        out.push_back(std::move(e));
    }
    return out;
}

// Digits must be lower case, as `hex` writes them: "4f" gives 4 << 4 | 15, which is 79. An odd
// digit at the end is dropped.
std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> out;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<unsigned char>(value(text[i]) << 4 | value(text[i + 1])));
    return out;
}

namespace {

// A directory the privileged program may trust: owned by root and not
// writable by anyone else.
bool trusted(const std::string& directory) {
    struct ::stat st {};
    // `lstat` does not follow links, so a symbolic link is turned down even if it leads to a
    // directory that would pass.
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Mode 0755 owned by root passes; 0775 does not, because its group may write.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// An empty result means no simulation. A value from the environment is taken as it stands, without
// checking that it exists, and an empty one counts as unset; the system directory has to exist.
std::string chooseDirectory(bool secure, const char* environmentValue, const std::string& systemDirectory) {
    if (!secure && environmentValue && *environmentValue) return environmentValue;
    struct ::stat st {};
    if (::stat(systemDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (secure && !trusted(systemDirectory)) return {};
    return systemDirectory;
}

namespace {

std::mutex selectionLock;
// Kept apart from the name because an empty name is also a valid choice. `selectionLock` guards
// both.
bool selected = false;
std::string selectedDirectory;

}  // namespace

// Takes effect for calls that start later, even if `current` has already made a choice.
void use(const std::string& directory) {
    std::lock_guard guard(selectionLock);
    selected = true;
    selectedDirectory = directory;
}

namespace {

// The choice is made once, so later changes of the environment have no effect. Callers get a copy
// and can use it without the lock.
std::string current() {
    std::lock_guard guard(selectionLock);
    if (!selected) {
        // The kernel sets AT_SECURE when a program runs with raised privileges, such as
        // set-user-ID. The variable is then not even read.
        bool secure = getauxval(AT_SECURE) != 0;
        selectedDirectory = chooseDirectory(secure, secure ? nullptr : std::getenv(environmentVariable),
                                            VORNEX_DARWIN_SYSTEM_STATE);
        // Programs started from here inherit the environment, so the variable is removed for them
        // as well.
        if (secure) ::unsetenv(environmentVariable);
        selected = true;
    }
    return selectedDirectory;
}

// Changes the state under an exclusive lock of the simulation: `body` changes
// `state` and sets its own result. A change the simulation could not lock or
// write did not happen, so the caller must fail: 0 when it is written, else
// the errno of the lock or the write.
template <typename Change>
int change(const std::string& directory, Change&& body) {
    // The lock has a file of its own because the state file is replaced by each write: a lock on
    // the old file would not hold back a process that opens the new one. `body` must not call
    // `change` for the same directory, since the second lock would wait for the first for ever.
    const int lock = ::open((directory + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock < 0) return errno;
    int error = 0;
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error == 0) {
        // Loading only once the lock is held keeps a change made meanwhile by another process from
        // being overwritten.
        State state = load(directory);
        body(state);
        error = writeFileAtomically(directory + "/state", serialise(state));
    }
    ::close(lock);
    return error;
}

// Appends one event. 0 when it is written in full, else the errno: a call
// whose event is lost must not report success.
int record(const std::string& directory, const std::vector<std::string>& fields) {
    // Without a simulation there is nowhere to write, which is no failure here; the callers decide
    // what their call then returns.
    if (directory.empty()) return 0;
    std::string line = joinLine(fields);
    const int fd = ::open((directory + "/events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // One write in append mode puts the line at the current end of the log. A short write is
    // reported as EIO and not continued, because another process's line could come between the two
    // parts.
    ssize_t written = ::write(fd, line.data(), line.size());
    int error = written < 0 ? errno : size_t(written) != line.size() ? EIO : 0;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

bool sameFile(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The simulated device behind an open descriptor, if any.
bool deviceOf(const std::string& directory, int fd, Device& device) {
    if (directory.empty()) return false;
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return false;
    for (auto& d : load(directory).devices) {
        struct ::stat node {};
        if (::stat(devicePath(directory, d.name).c_str(), &node) == 0 && sameFile(st, node)) {
            device = d;
            return true;
        }
    }
    return false;
}

const char* levelName(AlertLevel level) {
    switch (level) {
    case AlertLevel::stop: return "stop";
    case AlertLevel::note: return "note";
    case AlertLevel::caution: return "caution";
    case AlertLevel::plain: return "plain";
    }
    // Reached only for a value outside the enumeration.
    return "plain";
}

// `least` is the smallest code that needs a sequence of that length. The bytes E2 82 AC start as
// 2, become 0x82 and then 0x20AC, which is at least 0x800 and passes; C0 80 gives 0, below 0x80,
// and is refused as overlong.
bool validUTF8(const char* text) {
    auto s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        unsigned char c = *s;
        int extra;
        uint32_t code, least;
        if (c < 0x80) {
            ++s;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((s[i] & 0xC0) != 0x80) return false;  // also stops at the terminating zero
            code = code << 6 | (s[i] & 0x3F);
        }
        // Also refuses surrogates and anything beyond the last Unicode code point.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        s += extra + 1;
    }
    return true;
}

}  // namespace

}  // namespace Darwin::Simulation

// ---- Darwin.h on the simulation

namespace Darwin {

using namespace Simulation;

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    std::string directory = current();
    if (directory.empty() || !name) {
        errno = ENOENT;
        return -1;
    }
    State state = load(directory);
    std::string value;
    if (const std::string* s = state.string(name)) {
        // The size includes the terminating zero, so "1.2" is reported as 4 bytes.
        value.assign(s->c_str(), s->size() + 1);
    } else if (const int32_t* i = state.integer(name)) {
        value.assign(reinterpret_cast<const char*>(i), sizeof *i);
    } else {
        errno = ENOENT;
        return -1;
    }
    if (oldlenp) {
        // The old value is handed out before any write, so a call that does both returns the
        // previous value. The buffer is already filled if the write then fails.
        if (oldp && *oldlenp < value.size()) {
            errno = ENOMEM;
            return -1;
        }
        if (oldp) std::memcpy(oldp, value.data(), value.size());
        *oldlenp = value.size();
    }
    if (newp) {
        // Only integer variables can be written; a string gives EPERM.
        if (!state.integer(name)) {
            errno = EPERM;
            return -1;
        }
        if (newlen != sizeof(int32_t)) {
            errno = EINVAL;
            return -1;
        }
        int32_t v;
        std::memcpy(&v, newp, sizeof v);
        // The event goes first: if it cannot be logged, the variable keeps its value.
        int error = record(directory, {"sysctl-write", name, std::to_string(v)});
        if (error == 0) error = change(directory, [&](State& s) { s.setInt(name, v); });
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return 0;
}

int getvfsbyname(const char* name, vfsconf* conf) {
    std::string directory = current();
    if (!directory.empty() && name) {
        State state = load(directory);
        for (size_t i = 0; i < state.fileSystems.size(); ++i) {
            if (state.fileSystems[i] == name) {
                std::memset(conf, 0, sizeof *conf);
                std::snprintf(conf->vfc_name, sizeof conf->vfc_name, "%s", name);
                // Numbers start at 1 and follow the list, so unregistering an earlier type shifts
                // the later ones down.
                conf->vfc_typenum = int(i) + 1;
                return 0;
            }
        }
    }
    errno = ENOENT;
    return -1;
}

namespace {

// What the kernel checks of the mount point itself: it exists, it is a
// directory, and a caller other than root owns it (nobody may cover a
// directory of someone else's, such as /etc).
int checkMountPoint(const char* dir) {
    struct ::stat st {};
    if (::stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // The effective user counts, so a set-user-ID root program may mount on anyone's directory
    // unless it has dropped its privileges.
    const uid_t caller = ::geteuid();
    if (caller != 0 && st.st_uid != caller) return EPERM;
    return 0;
}

}  // namespace

int mount(const char* type, const char* dir, int flags, const void* data, size_t dataLength) {
    std::string directory = current();
    // Recorded before any check, so refused mounts appear in the log as well. With no directory
    // nothing is recorded and ENODEV is the answer.
    int result = record(directory, {"mount", type, dir, std::to_string(flags), hex(data, dataLength)});
    if (directory.empty()) result = ENODEV;
    if (result == 0) result = checkMountPoint(dir);
    if (result == 0) {
        // A refusal is not a failure of `change`: the state is then rewritten unaltered and
        // `change` returns 0. Keeping the two apart lets a lock or write error take precedence.
        int refusal = 0;
        result = change(directory, [&](State& s) {
            if (std::find(s.fileSystems.begin(), s.fileSystems.end(), type) == s.fileSystems.end()) refusal = ENODEV;
            else if (s.mountErrno) refusal = s.mountErrno;
            else s.mounts.push_back({dir, type});
        });
        if (result == 0) result = refusal;
    }
    if (result) {
        errno = result;
        return -1;
    }
    return 0;
}

namespace {

// Whether `path` is `root` or lies below it.
bool within(const std::string& path, const std::string& root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix decides: "/a/b" lies within "/a", but "/ab" does not. "/" is
    // handled above because it already ends in the slash this test looks for. Only text is
    // compared; links and ".." are not resolved.
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

const char* hostTypeName(long type) {
    // The cast lets 0x9123683E match where `long` has 32 bits and the value would be negative.
    switch (static_cast<unsigned long>(type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlay";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x9FA0: return "proc";
    case 0x6969: return "nfs";
    default: return "unknown";
    }
}

}  // namespace

int statfs(const char* path, struct statfs* buf) {
    struct ::statfs host {};
    // The host is asked first, so a path that does not exist there fails even below a simulated
    // mount.
    if (::statfs(path, &host) != 0) return -1;
    std::string best;
    std::string type = hostTypeName(host.f_type);
    std::string directory = current();
    if (!directory.empty()) {
        for (auto& m : load(directory).mounts) {
            // The deepest mount wins: with mounts on "/a" and "/a/b", the path "/a/b/c" gets the
            // type of "/a/b". Equal length also replaces, so a later mount on the same directory
            // hides the earlier one.
            if (within(path, m.path) && m.path.size() >= best.size()) {
                best = m.path;
                type = m.type;
            }
        }
    }
    std::memset(buf, 0, sizeof *buf);
    std::snprintf(buf->f_fstypename, sizeof buf->f_fstypename, "%s", type.c_str());
    return 0;
}

int open(const char* path, int flags) {
    std::string directory = current();
    if (!directory.empty() && std::strncmp(path, "/dev/", 5) == 0) {
        for (auto& d : load(directory).devices) {
            if (d.name == path + 5) {
                if (d.busy) {
                    errno = EBUSY;
                    return -1;
                }
                // With O_CREAT removed, a device whose file is gone fails to open instead of
                // coming into being.
                return ::open(devicePath(directory, d.name).c_str(), flags & ~O_CREAT);
            }
        }
    }
    return ::open(path, flags);
}

int fstat(int fd, struct ::stat* st) {
    if (::fstat(fd, st) != 0) return -1;
    Device device;
    if (deviceOf(current(), fd, device)) {
        // Only the file type is swapped; the permission bits stay, so 0100644 becomes 0020644.
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = device.rdev;
    }
    return 0;
}

char* devname_r(dev_t dev, mode_t type, char* buf, int len) {
    std::string directory = current();
    if (directory.empty() || type != S_IFCHR || len <= 0) return nullptr;
    for (auto& d : load(directory).devices) {
        if (d.rdev == dev) {
            // The terminating zero needs room as well: a name of 7 characters fits only if `len`
            // is at least 8.
            if (d.name.size() >= size_t(len)) return nullptr;
            std::memcpy(buf, d.name.c_str(), d.name.size() + 1);
            return buf;
        }
    }
    return nullptr;
}

int ioctl(int fd, unsigned long request, void* arg) {
    std::string directory = current();
    Device device;
    if (!deviceOf(directory, fd, device)) {
        errno = ENOTTY;
        return -1;
    }
    char requestText[32];
    std::snprintf(requestText, sizeof requestText, "0x%lx", request);
    uint32_t value = 0;
    int result = 0;
    if (request == FUSE_IOC_GET_RANDOM) {
        // The configured error applies to this request alone. `arg` is then not written, and the
        // event shows the value 0.
        if (device.ioctlErrno) {
            result = device.ioctlErrno;
        } else {
            value = device.random;
            std::memcpy(arg, &value, sizeof value);
        }
    } else if (request == FUSE_IOC_SIGNAL) {
        std::memcpy(&value, arg, sizeof value);
    } else {
        result = ENOTTY;
    }
    // Failed and unknown requests are recorded too. For FUSE_IOC_SIGNAL the event is the only
    // effect.
    record(directory, {"ioctl", device.name, requestText, std::to_string(value)});
    if (result) {
        errno = result;
        return -1;
    }
    return 0;
}

bool KextManagerCopyLoadedKextInfo(std::vector<LoadedKext>& info) {
    std::string directory = current();
    // False leaves `info` untouched; true with an empty list means that nothing is loaded.
    if (directory.empty()) return false;
    info.clear();
    for (auto& k : load(directory).kexts) info.push_back({k.identifier, k.version});
    return true;
}

namespace {

// Both codes exceed the largest positive `KextReturn` and become negative, so callers should test
// for nonzero, not for greater than zero.
constexpr KextReturn kextNotFound = KextReturn(0xDC008006);  // no such extension
constexpr KextReturn kextError = KextReturn(0xDC000001);     // the manager failed

}  // namespace

KextReturn KextManagerLoadKextWithURL(const std::string& url) {
    std::string directory = current();
    if (record(directory, {"kext-load", url}) != 0) return kextError;
    if (directory.empty()) return kextNotFound;
    KextReturn result = 0;
    if (change(directory, [&](State& s) {
            // The URL is only recorded; what gets loaded is the extension configured in the state.
            // With an empty identifier there, the call can succeed without loading anything.
            if (s.kextLoadResult == 0 && !s.kextOnLoad.identifier.empty()) s.loadKext(s.kextOnLoad);
            result = s.kextLoadResult;
        }) != 0) {
        return kextError;
    }
    return result;
}

KextReturn KextManagerUnloadKextWithIdentifier(const std::string& identifier) {
    std::string directory = current();
    if (record(directory, {"kext-unload", identifier}) != 0) return kextError;
    if (directory.empty()) return kextNotFound;
    KextReturn result = 0;
    if (change(directory, [&](State& s) {
            // A configured result comes before the lookup, so it is returned even for an
            // identifier that is not loaded.
            if (s.kextUnloadResult) {
                result = s.kextUnloadResult;
                return;
            }
            auto it = std::find_if(s.kexts.begin(), s.kexts.end(), [&](auto& k) { return k.identifier == identifier; });
            if (it == s.kexts.end()) {
                result = kextNotFound;
                return;
            }
            if (!it->fileSystem.empty()) {
                // The final dot keeps other types apart: "vfs.generic.a." does not match the
                // variables of a type named "ab".
                std::string prefix = "vfs.generic." + it->fileSystem + ".";
                std::erase(s.fileSystems, it->fileSystem);
                std::erase_if(s.strings, [&](auto& v) { return v.name.starts_with(prefix); });
                std::erase_if(s.ints, [&](auto& v) { return v.name.starts_with(prefix); });
            }
            // Erased last, because the steps above still read the file system's name through `it`.
            s.kexts.erase(it);
        }) != 0) {
        return kextError;
    }
    return result;
}

std::string rootPath(const char* path) {
    std::string directory = current();
    return directory.empty() ? std::string(path) : Simulation::rootPath(directory, path);
}

plist_t copyPropertyList(const char* path) {
    FILE* file = std::fopen(rootPath(path).c_str(), "rb");
    if (file == nullptr) return nullptr;
    std::vector<char> data;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) data.insert(data.end(), chunk, chunk + n);
    std::fclose(file);
    plist_t root = nullptr;
    // The parser takes a 32-bit length, so larger files are refused instead of being cut. `root`
    // stays null if parsing fails.
    if (!data.empty() && data.size() <= UINT32_MAX) {
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    }
    return root;
}

bool makeFileURL(const char* path, bool isDirectory, std::string& url) {
    if (!path || path[0] != '/' || !validUTF8(path)) return false;
    static const char digits[] = "0123456789ABCDEF";
    url = "file://";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        if (std::isalnum(*p) || std::strchr("/-._~!$&'()*+,;=:@", *p)) {
            url += char(*p);
        } else {
            url += '%';
            url += digits[*p >> 4];
            url += digits[*p & 0xF];
        }
    }
    if (isDirectory && url.back() != '/') url += '/';
    return true;
}

int displayNotice(double timeout, AlertLevel level, const char* iconURL, const char* header, const char* message,
                  const char* defaultButton) {
    (void)timeout;
    std::string directory = current();
    if (directory.empty()) {
        std::fprintf(stderr, "%s\n%s\n", header ? header : "", message ? message : "");
        return 0;
    }
    // Null texts become empty fields, so each argument keeps its position in the event.
    record(directory, {"notice", levelName(level), iconURL ? iconURL : "", header ? header : "",
                       message ? message : "", defaultButton ? defaultButton : ""});
    return 0;
}

int displayAlert(double timeout, AlertLevel level, const char* iconURL, const char* header, const char* message,
                 const char* defaultButton, const char* alternateButton, const char* otherButton,
                 AlertResponse* response) {
    (void)timeout;
    std::string directory = current();
    if (directory.empty()) {
        // Nobody can answer: the alert is shown as text and not answered.
        std::fprintf(stderr, "%s\n%s\n", header ? header : "", message ? message : "");
        return -1;
    }
    // Read before recording, so that the last field of the event is the answer the caller
    // receives.
    AlertResponse answer = load(directory).alertResponse;
    record(directory, {"alert", levelName(level), iconURL ? iconURL : "", header ? header : "",
                       message ? message : "", defaultButton ? defaultButton : "",
                       alternateButton ? alternateButton : "", otherButton ? otherButton : "",
                       std::to_string(answer)});
    if (response) *response = answer;
    return 0;
}

bool postDistributedNotification(const char* name, const char* object, const UserInfo* userInfo,
                                 bool deliverImmediately) {
    if (!name || !object || !validUTF8(name) || !validUTF8(object)) return false;
    std::vector<std::string> fields{"notification", name, object, deliverImmediately ? "immediate" : "deferred"};
    if (userInfo) {
        for (auto& [key, value] : *userInfo) {
            // Each pair is checked before anything is recorded, so one bad string late in the list
            // still posts nothing.
            if (!validUTF8(key.c_str()) || !validUTF8(value.c_str())) return false;
            // Pairs are stored flat after the four leading fields: the first key is field 4, its
            // value field 5, the next key field 6.
            fields.push_back(key);
            fields.push_back(value);
        }
    }
    record(current(), fields);
    return true;
}

bool openURL(const char* url) {
    std::string directory = current();
    if (directory.empty() || !url) return false;
    record(directory, {"open-url", url});
    return true;
}

}  // namespace Darwin
