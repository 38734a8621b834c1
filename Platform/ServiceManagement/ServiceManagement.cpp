/*
 * Installs a privileged helper: it validates the label and the caller's privilege, opens the
 * helper once, checks the signing requirements of both sides, then writes the executable and its
 * launch property list under the system root. The checks all come before the first write, so a
 * refused request changes nothing on disk. Failures travel as exceptions up to jobBless, which
 * turns them into false and an exception pointer. The system root and helper directory are
 * process-wide settings behind one mutex; the root is read once for each installed file, so
 * changing it during a call could split the pair.
 */
#include "Platform/ServiceManagement/ServiceManagement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Platform/CodeSigning/ExecutableSections.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/CodeSigning/Requirement.h"
#include "Platform/Foundation/PropertyList.h"

namespace ServiceManagement {

namespace {

// Guards the two settings below. The getters return copies, so no caller holds a reference into a
// string that a setter is replacing.
std::mutex settingsMutex;
std::string rootSetting = "/";
std::optional<std::string> helperDirectorySetting;

/// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands the old descriptor to `other`, whose destructor closes it; nothing is closed
    // here, so errno from a failed open survives the assignment.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Call it straight after the failing system call, since another call in between may overwrite
// errno.
[[noreturn]] void failWithErrno() {
    throw Error(Error::internalFailure, errno);
}

/// A label names files, so it must be one plain file name.
bool isPlainName(std::string_view label) {
    if (label.empty() || label == "." || label == ".." || label.size() > 255) {
        return false;
    }
    for (char c : label) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
        // be refused as if it were a control character.
        if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// The process must be root now, and a reference that records another user is refused even then:
// one made as user 1000 stays unusable after the process becomes root.
bool callerIsPrivileged(const AuthorizationRef& authorization) {
    return geteuid() == 0 && (!authorization || authorization->effectiveUser() == 0);
}

// An absent section raises `missing`, while a decoding failure leaves as DecodingError for the
// calling check to translate.
Foundation::PropertyListValue propertyList(int fd, std::string_view section, Error::Case missing) {
    const auto bytes = CodeSigning::readPropertyListSection(fd, section);
    if (!bytes) {
        throw Error(missing);
    }
    return Foundation::PropertyListValue::parse(*bytes);
}

/// The helper must meet the requirement the calling program lists for
/// `label`.
void checkPrivilegedExecutable(int helper, const std::string& label) {
    std::string text;
    try {
        const Descriptor self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (!self) {
            failWithErrno();
        }
        const auto information = propertyList(self.get(), CodeSigning::informationPropertyListSection, Error::toolNotValid);
        text = information["SMPrivilegedExecutables"][label].string();
    } catch (const Foundation::DecodingError&) {
        throw Error(Error::toolNotValid);
    }
    // The text comes from the calling program's own list. If it does not parse, the helper is
    // refused with invalidSignature, not toolNotValid.
    const auto requirement = CodeSigning::Requirement::parse(text);
    if (!requirement || !requirement->isSatisfied(CodeSigning::Identity::ofExecutable(helper))) {
        throw Error(Error::invalidSignature);
    }
}

/// The caller's identity must meet one of the helper's authorised-client
/// requirements; requirements that do not parse admit nobody.
void checkAuthorizedClients(int helper) {
    std::vector<std::string> requirements;
    try {
        const auto information = propertyList(helper, CodeSigning::informationPropertyListSection, Error::toolNotValid);
        // All entries are read before one is tested, so a single entry that is not text rejects
        // the helper even if an earlier one would have matched.
        for (const auto& element : information["SMAuthorizedClients"].array()) {
            requirements.push_back(element.string());
        }
    } catch (const Foundation::DecodingError&) {
        throw Error(Error::toolNotValid);
    }
    const auto caller = CodeSigning::Identity::current();
    for (const auto& text : requirements) {
        const auto requirement = CodeSigning::Requirement::parse(text);
        if (requirement && requirement->isSatisfied(caller)) {
            return;
        }
    }
    throw Error(Error::invalidSignature);
}

/// The helper's launch property list, as it is embedded.
std::vector<std::uint8_t> launchPropertyList(int helper, std::string_view label) {
    const auto bytes = CodeSigning::readPropertyListSection(helper, CodeSigning::launchPropertyListSection);
    if (!bytes) {
        throw Error(Error::jobPlistNotFound);
    }
    try {
        if (Foundation::PropertyListValue::parse(*bytes)["Label"].string() != label) {
            throw Error(Error::invalidPlist);
        }
    } catch (const Foundation::DecodingError&) {
        throw Error(Error::invalidPlist);
    }
    return *bytes;
}

/// Opens the folder `name` inside `parent`, creating it when missing, without
/// following a symbolic link.
Descriptor openFolder(int parent, const char* name) {
    // EEXIST says only that the name is taken, perhaps by a file or a link; the O_DIRECTORY and
    // O_NOFOLLOW flags of the open below settle that.
    if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) {
        failWithErrno();
    }
    Descriptor folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        failWithErrno();
    }
    return folder;
}

/// "<root>/Library/<name>".
Descriptor libraryFolder(const char* name) {
    // The root itself may be reached through a symbolic link, unlike the folders that openFolder
    // opens below it.
    Descriptor root(open(systemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        failWithErrno();
    }
    const Descriptor library = openFolder(root.get(), "Library");
    return openFolder(library.get(), name);
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// remaining 6.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

/// Copies the whole file open on `source` into `target` (from offset 0).
void copyFile(int source, int target) {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (off_t offset = 0;;) {
        // pread leaves the descriptor's own offset alone, so earlier reads of the helper cannot
        // shift the copy. A file of 100000 bytes arrives as 65536, then 34464, then 0, which ends
        // the loop.
        const ssize_t count = pread(source, buffer.data(), buffer.size(), offset);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno();
        }
        if (count == 0) {
            return;
        }
        writeAll(target, std::span(buffer.data(), static_cast<std::size_t>(count)));
        offset += count;
    }
}

/// Writes `name` in `folder` with `mode`, owned by root: first under a fresh
/// temporary name, then renamed over the old file in one step.
template <class Fill>
void replaceFile(int folder, const std::string& name, mode_t mode, Fill fill) {
    std::string temporary;
    Descriptor file;
    // O_EXCL makes a taken name fail instead of reusing that file. Only EEXIST leads to another
    // random name, and the 18th collision (attempt 17) gives up.
    for (int attempt = 0; !file; ++attempt) {
        std::uint64_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) {
            failWithErrno();
        }
        temporary = "." + name + "." + std::to_string(random);
        file = Descriptor(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && (errno != EEXIST || attempt > 16)) {
            failWithErrno();
        }
    }
    try {
        fill(file.get());
        // The file stays at 0600 until its content is complete, and it is synced before the rename
        // so that the final name does not reach the disk ahead of the data.
        if (fchown(file.get(), 0, 0) != 0 || fchmod(file.get(), mode) != 0 || fsync(file.get()) != 0) {
            failWithErrno();
        }
        if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
            failWithErrno();
        }
    } catch (...) {
        // The exception already carries its errno value, so this cleanup cannot disturb it. The
        // previous file under `name` is still in place.
        unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
    // Syncing the file covered its content; the rename is a change to the folder and needs its own
    // sync.
    fsync(folder);
}

/// Opens the helper `name` in the helper directory for reading. Everything is
/// read from this one descriptor, so what is checked is what is installed. The
/// open neither blocks (a FIFO planted there would wait for a writer for ever,
/// holding the calling thread) nor follows a symbolic link; only a regular file
/// is then read.
Descriptor openHelper(const std::string& name) {
    Descriptor helper(open((helperDirectory() + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // The order matters: fstat runs only on an open descriptor, and `status` is examined only once
    // fstat has filled it.
    if (!helper || fstat(helper.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw Error(Error::toolNotValid);
    }
    return helper;
}

// The label is checked first because it becomes part of every path used here. The launch list is
// also read before anything is written, so a helper without one leaves no executable behind. If
// the second replaceFile fails, the executable already installed stays.
void bless(std::string_view label, const AuthorizationRef& authorization) {
    if (!isPlainName(label)) {
        throw Error(Error::toolNotValid);
    }
    if (!callerIsPrivileged(authorization)) {
        throw Error(Error::authorizationFailure);
    }
    const std::string name(label);
    const Descriptor helper = openHelper(name);
    checkPrivilegedExecutable(helper.get(), name);
    checkAuthorizedClients(helper.get());
    const auto launchList = launchPropertyList(helper.get(), label);

    // The executable first, so that a property list never names a job whose
    // program is missing.
    const Descriptor tools = libraryFolder("PrivilegedHelperTools");
    // Mode 0544 lets root read and run the program, while everyone else may only read it.
    replaceFile(tools.get(), name, 0544, [&](int target) { copyFile(helper.get(), target); });
    const Descriptor daemons = libraryFolder("LaunchDaemons");
    replaceFile(daemons.get(), name + ".plist", 0644, [&](int target) { writeAll(target, launchList); });
}

}  // namespace

// The text depends on the case alone; for internalFailure the cause is in number().
const char* Error::what() const noexcept {
    switch (case_) {
        case internalFailure: return "The helper could not be installed";
        case invalidSignature: return "The caller is not an authorised client of the helper";
        case authorizationFailure: return "The caller is not privileged";
        case toolNotValid: return "The helper is missing or not valid";
        case jobPlistNotFound: return "The helper has no launch property list";
        case invalidPlist: return "The helper's launch property list is not valid";
    }
    return "ServiceManagement.Error";
}

void setSystemRoot(std::string path) {
    std::lock_guard lock(settingsMutex);
    rootSetting = std::move(path);
}

std::string systemRoot() {
    std::lock_guard lock(settingsMutex);
    return rootSetting;
}

void setHelperDirectory(std::optional<std::string> path) {
    std::lock_guard lock(settingsMutex);
    helperDirectorySetting = std::move(path);
}

// Without a setting, the path is worked out on each call from the running executable:
// /opt/App/MacOS/tool gives /opt/App/Library/LaunchServices. Passing nullopt to setHelperDirectory
// therefore restores this default.
std::string helperDirectory() {
    {
        std::lock_guard lock(settingsMutex);
        if (helperDirectorySetting) {
            return *helperDirectorySetting;
        }
    }
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return (executable.parent_path().parent_path() / "Library" / "LaunchServices").string();
}

// Catches every exception, not just Error, so code that rethrows `error` must be ready for other
// types, such as a failed allocation. On success `error` is left untouched.
bool jobBless(Domain, std::string_view label, const AuthorizationRef& authorization, std::exception_ptr* error) {
    try {
        bless(label, authorization);
        return true;
    } catch (...) {
        if (error) {
            *error = std::current_exception();
        }
        return false;
    }
}

}  // namespace ServiceManagement
