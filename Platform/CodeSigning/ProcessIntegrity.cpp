#include "Platform/CodeSigning/ProcessIntegrity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>

#include "Platform/CodeSigning/Identity.h"

namespace CodeSigning {

namespace {

// Bounds on what is read from /proc; a process beyond them is not admitted.
constexpr std::size_t environmentLimit = 8 * 1024 * 1024;
constexpr std::size_t mapsLimit = 32 * 1024 * 1024;

// Admission runs for every new connection, so each /proc file is read with as
// few calls as it allows, into memory on the stack when it fits.

bool isNumber(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

ssize_t readSome(int fd, std::span<char> buffer) {
    ssize_t count;
    do {
        count = ::read(fd, buffer.data(), buffer.size());
    } while (count < 0 && errno == EINTR);
    return count;
}

// The whole of a /proc file that the kernel hands over in one read when the
// reader's buffer holds it: a status (one record, made whole before any of it
// is copied) or an environment (copied until its end or the buffer's). A read
// that leaves room in `buffer` therefore read the whole file; one that fills
// it goes on into `spill`, up to `limit` bytes.
std::optional<std::string_view> readWhole(const Descriptor& file, std::span<char> buffer, std::string& spill,
                                          std::size_t limit) {
    if (file.get() < 0) {
        return std::nullopt;
    }
    const ssize_t count = readSome(file.get(), buffer);
    if (count < 0) {
        return std::nullopt;
    }
    if (static_cast<std::size_t>(count) < buffer.size()) {
        return std::string_view(buffer.data(), static_cast<std::size_t>(count));
    }
    auto rest = readAll(file.get(), limit - buffer.size());
    if (!rest) {
        return std::nullopt;
    }
    spill.assign(buffer.data(), buffer.size());
    spill += *rest;
    return std::string_view(spill);
}

// The value of the line "Key:\tvalue" of a status, without the blanks that
// lead it; nothing when there is no such whole line (one cut short by the end
// of what was read is none). The kernel escapes the name, the one field a
// process chooses, so no line of a status is forged by it.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
    std::size_t found = 0;
    for (;;) {
        found = status.find(key, found);
        if (found == std::string_view::npos) {
            return std::nullopt;
        }
        if ((found == 0 || status[found - 1] == '\n') && status.substr(found + key.size()).starts_with(':')) {
            break;
        }
        found += key.size();
    }
    std::string_view value = status.substr(found + key.size() + 1);
    const std::size_t end = value.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    value = value.substr(0, end);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    return value;
}

bool hasNoTracer(std::string_view status) {
    return statusField(status, "TracerPid") == "0";
}

// "TracerPid:\t0" in the status of every task of the process, one read each:
// the tracer is among the first lines of a status (after the pids and the
// name, which the kernel bounds), so the start of it is enough.
bool anyTaskTraced(const PeerProcess& process) {
    const int tasks = openat(process.directory(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        return true;
    }
    DIR* directory = fdopendir(tasks);
    if (!directory) {
        close(tasks);
        return true;
    }
    bool traced = false;
    bool sawTask = false;
    char path[32];
    char buffer[1024];
    while (const dirent* entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (!isNumber(name) || name.size() + sizeof "/status" > sizeof path) {
            continue;
        }
        name.copy(path, name.size());
        std::copy_n("/status", sizeof "/status", path + name.size());
        const Descriptor file(openat(tasks, path, O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            if (errno == ENOENT || errno == ESRCH) {
                continue;  // a thread that has exited
            }
            traced = true;
            break;
        }
        const ssize_t count = readSome(file.get(), buffer);
        if (count < 0 && errno == ESRCH) {
            continue;  // a thread that exited after its status was opened
        }
        if (count < 0 || !hasNoTracer(std::string_view(buffer, static_cast<std::size_t>(count)))) {
            traced = true;
            break;
        }
        sawTask = true;
    }
    closedir(directory);
    return traced || !sawTask;
}

// The process's own status answers for a process of one thread: the number
// of threads and the tracer are read in one go, so when it says one thread,
// and the leader is not a zombie whose one thread is another, the leader was
// the only thread when it was untraced; a thread made later is made after
// the check, as a tracer that attaches later attaches after it. Otherwise
// every task is read.
bool isTraced(const PeerProcess& process) {
    char buffer[4096];
    std::string spill;
    const auto status = readWhole(process.open("status"), buffer, spill, 64 * 1024);
    if (!status || !hasNoTracer(*status)) {
        return true;
    }
    const auto state = statusField(*status, "State");
    if (statusField(*status, "Threads") == "1" && state && !state->empty() && state->front() != 'Z' &&
        state->front() != 'X') {
        return false;
    }
    return anyTaskTraced(process);
}

bool hasLoaderInjection(const PeerProcess& process) {
    char buffer[16 * 1024];
    std::string spill;
    const auto environment = readWhole(process.open("environ"), buffer, spill, environmentLimit);
    if (!environment) {
        return true;
    }
    std::string_view rest = *environment;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (isLoaderInjection(rest.substr(0, end))) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

// An executable mapping, as the kernel describes it.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
    std::string_view path;  // or the kernel's name, such as "[vdso]"
};

// The file behind an executable mapping must be anchored. It is looked at
// through map_files where this process may (that names the mapped file
// itself, in whatever mount namespace the peer lives), otherwise by its path;
// either way it must be the device and inode that the mapping names.
bool isAnchoredMapping(const PeerProcess& process, const Mapping& mapping) {
    if (mapping.inode == 0) {
        return mapping.path == "[vdso]" || mapping.path == "[vsyscall]";
    }
    // map_files names a mapping "start-end" in hexadecimal without leading
    // zeros (and refuses a name that has them).
    char mapped[64] = "map_files/";
    char* cursor = mapped + std::char_traits<char>::length(mapped);
    char* const limit = mapped + sizeof mapped - 1;
    cursor = std::to_chars(cursor, limit, mapping.start, 16).ptr;
    *cursor++ = '-';
    cursor = std::to_chars(cursor, limit, mapping.end, 16).ptr;
    *cursor = '\0';
    struct stat status {};
    if (fstatat(process.directory(), mapped, &status, 0) != 0) {
        if ((errno != EPERM && errno != EACCES) || mapping.path.empty() || mapping.path.front() != '/' ||
            mapping.path.ends_with(" (deleted)") || stat(std::string(mapping.path).c_str(), &status) != 0) {
            return false;
        }
    }
    return major(status.st_dev) == mapping.major && minor(status.st_dev) == mapping.minor &&
           status.st_ino == mapping.inode && isAnchoredFile(status);
}

// One line of /proc/PID/maps: "start-end perms offset major:minor inode path";
// nothing when it is not one, or (in `executable`) whether it maps code.
std::optional<Mapping> parseMapping(std::string_view line, bool& executable) {
    Mapping mapping;
    std::string_view fields[5];
    for (auto& field : fields) {
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const std::size_t end = std::min(line.find(' '), line.size());
        field = line.substr(0, end);
        line.remove_prefix(end);
    }
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    mapping.path = line;
    const std::string_view range = fields[0];
    const std::string_view permissions = fields[1];
    const std::size_t dash = range.find('-');
    const std::size_t colon = fields[3].find(':');
    if (permissions.size() != 4 || dash == std::string_view::npos || colon == std::string_view::npos ||
        !parseNumber(range.substr(0, dash), mapping.start, 16) || !parseNumber(range.substr(dash + 1), mapping.end, 16) ||
        !parseNumber(fields[3].substr(0, colon), mapping.major, 16) ||
        !parseNumber(fields[3].substr(colon + 1), mapping.minor, 16) || !parseNumber(fields[4], mapping.inode)) {
        return std::nullopt;
    }
    executable = permissions[2] == 'x';
    return mapping;
}

bool mapsOnlyAnchoredCodeByText(const PeerProcess& process, int mapsFile) {
    if (lseek(mapsFile, 0, SEEK_SET) != 0) {
        return false;
    }
    const auto maps = readAll(mapsFile, mapsLimit);
    if (!maps || maps->empty()) {
        return false;
    }
    std::string_view rest = *maps;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        bool executable = false;
        const auto mapping = parseMapping(rest.substr(0, end), executable);
        if (!mapping) {
            return false;
        }
        if (executable && !isAnchoredMapping(process, *mapping)) {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
}

// The kernel's query of one mapping on an open /proc/PID/maps (Linux 6.11):
// the first mapping at or above an address that has the asked permissions,
// without formatting the process's other mappings as text.
struct MapsQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t flags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(MapsQuery) == 104);
constexpr unsigned long mapsQueryRequest = _IOWR('f', 17, MapsQuery);
constexpr std::uint64_t queryExecutable = 0x04;
constexpr std::uint64_t queryCoveringOrNext = 0x10;

enum class Queried { anchored, refused, unsupported };

// Every executable mapping, one query each, starting from the lowest address.
Queried mapsOnlyAnchoredCodeByQuery(const PeerProcess& process, int mapsFile) {
    char name[PATH_MAX + 32];
    std::uint64_t address = 0;
    bool first = true;
    for (;;) {
        MapsQuery query{};
        query.size = sizeof query;
        query.queryFlags = queryExecutable | queryCoveringOrNext;
        query.queryAddress = address;
        query.nameSize = sizeof name;
        query.nameAddress = reinterpret_cast<std::uintptr_t>(name);
        if (ioctl(mapsFile, mapsQueryRequest, &query) != 0) {
            if (errno == ENOENT) {
                // No mapping at or above the address: the end, unless the
                // process maps no code at all, which no process does.
                return first ? Queried::refused : Queried::anchored;
            }
            if (first && (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP)) {
                return Queried::unsupported;
            }
            return Queried::refused;
        }
        first = false;
        Mapping mapping;
        mapping.start = query.start;
        mapping.end = query.end;
        mapping.major = query.major;
        mapping.minor = query.minor;
        mapping.inode = query.inode;
        // The name's size counts its terminating zero; no name is size 0.
        mapping.path = std::string_view(name, query.nameSize > 0 ? query.nameSize - 1 : 0);
        if (query.end <= address || !isAnchoredMapping(process, mapping)) {
            return Queried::refused;
        }
        address = query.end;
    }
}

// Every executable mapping of the process. The maps are asked for mapping by
// mapping where the kernel answers such queries, and read as text otherwise;
// either way each mapping is found from the end of the one before, as a
// reader of the text finds them, so the two see the same mappings.
bool mapsOnlyAnchoredCode(const PeerProcess& process, MapsReading reading) {
    const Descriptor maps = process.open("maps");
    if (maps.get() < 0) {
        return false;
    }
    if (reading == MapsReading::text) {
        return mapsOnlyAnchoredCodeByText(process, maps.get());
    }
    switch (mapsOnlyAnchoredCodeByQuery(process, maps.get())) {
    case Queried::anchored:
        return true;
    case Queried::refused:
        return false;
    case Queried::unsupported:
        break;
    }
    return mapsOnlyAnchoredCodeByText(process, maps.get());
}

}  // namespace

bool isLoaderInjection(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return name.starts_with("LD_") || name == "GCONV_PATH" || name == "GLIBC_TUNABLES";
}

bool runsOnlyAnchoredCode(const PeerProcess& process, MapsReading reading) {
    ProcessWatch::Look look = ProcessWatch::look(process);
    const bool anchored = runsOnlyAnchoredCode(process, look, reading);
    ProcessWatch::remember(look);
    return anchored;
}

bool runsOnlyAnchoredCode(const PeerProcess& process, ProcessWatch::Look& look, MapsReading reading) {
    if (!look.untraced) {
        if (isTraced(process)) {
            return false;
        }
        look.untraced = true;
    }
    if (!look.noLoaderInjection) {
        if (hasLoaderInjection(process)) {
            return false;
        }
        look.noLoaderInjection = true;
    }
    return mapsOnlyAnchoredCode(process, reading);
}

}  // namespace CodeSigning
