/*
 * Keeps one small text file per attached device in a locked state directory, so that later runs
 * can look up, list, replace or delete what an earlier run stored. Registry::open checks and locks
 * the directory, and the other methods reach their files relative to that one descriptor, never by
 * full path. encodeRecord and parseRecord define the format; add writes through the first, while
 * find reads through the second and all calls find for each number it lists.
 */
#include "Platform/DiskImageTool/Registry.h"

#include "Platform/DiskImageTool/Failure.h"
#include "Platform/DiskImageTool/Names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace DiskImageTool {

namespace {

constexpr std::string_view recordHeader = "vornex-hdiutil record 1\n";
constexpr std::string_view temporarySuffix = ".new";
// Upper bound in bytes for a record file, so a huge file cannot fill memory; readAll checks it
// after each chunk.
constexpr std::size_t largestRecord = 64 * 1024;

// Takes one decimal number off the front of text, up to and including terminator. From "7 3 2049",
// a space gives 7 and leaves "3 2049". An empty field, stray characters or a number too big for
// Integer fail, and text then stays as it was.
template <typename Integer>
bool parseField(std::string_view& text, char terminator, Integer& value) {
    const std::size_t end = text.find(terminator);
    if (end == std::string_view::npos || end == 0) {
        return false;
    }
    const std::string_view field = text.substr(0, end);
    const auto [last, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || last != field.data() + field.size()) {
        return false;
    }
    text.remove_prefix(end + 1);
    return true;
}

std::string readAll(int fd, const std::string& what) {
    std::string contents;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("cannot read " + what, errno);
        }
        if (count == 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(count));
        if (contents.size() > largestRecord) {
            throw Failure(what + " is too large");
        }
    }
}

// Loops because write may accept only part of the data; what it took is dropped from the front of
// the view.
void writeAll(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        const ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("cannot write " + what, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(count));
    }
}

}  // namespace

std::string encodeRecord(const Record& record) {
    std::string text(recordHeader);
    // Device 7:3 with an image on device 2049, inode 131, gives the line "7 3 2049 131".
    // parseRecord depends on this order and these separators.
    text += std::to_string(major(record.device)) + ' ' + std::to_string(minor(record.device)) + ' ' +
            std::to_string(record.imageDevice) + ' ' + std::to_string(record.imageInode) + '\n';
    text += record.imagePath;  // the rest of the file, so any byte may appear in it
    return text;
}

std::optional<Record> parseRecord(unsigned number, std::string_view contents) {
    if (!contents.starts_with(recordHeader)) {
        return std::nullopt;
    }
    contents.remove_prefix(recordHeader.size());
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    Record record;
    record.number = number;
    // The || chain stops at the first bad field, so each call starts where the last one ended.
    if (!parseField(contents, ' ', deviceMajor) || !parseField(contents, ' ', deviceMinor) ||
        !parseField(contents, ' ', record.imageDevice) || !parseField(contents, '\n', record.imageInode)) {
        return std::nullopt;
    }
    // Only an absolute path passes, which also rules out an empty one. A NUL would cut the path
    // short in system calls that take C strings.
    if (!contents.starts_with('/') || contents.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    record.device = makedev(deviceMajor, deviceMinor);
    record.imagePath = std::string(contents);
    return record;
}

std::optional<Registry> Registry::open(const DeviceDirectory& devices, Access access, bool create) {
    const std::string path = devices.pathOf(directoryName);
    // An existing entry is fine here; the open and the checks below decide whether it is
    // acceptable.
    if (create && ::mkdirat(devices.fd(), directoryName, 0700) != 0 && errno != EEXIST) {
        failWithErrno("cannot make state directory \"" + path + "\"", errno);
    }
    // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file under this name.
    UniqueFd fd(::openat(devices.fd(), directoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT && !create) {
            return std::nullopt;
        }
        failWithErrno("cannot open state directory \"" + path + "\"", errno);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        failWithErrno("cannot examine state directory \"" + path + "\"", errno);
    }
    // Checked on the open descriptor, so the result holds for the very directory used later. Mode
    // 0750 leaves 050 after the mask and is refused; 0700 leaves 0.
    if (status.st_uid != 0 || (status.st_mode & 077) != 0) {
        throw Failure("state directory \"" + path + "\" must be owned by root and closed to group and others");
    }
    // The lock belongs to the open directory, so it lasts until the returned Registry closes its
    // descriptor. A signal only restarts the wait.
    while (::flock(fd.get(), access == Access::exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            failWithErrno("cannot lock state directory \"" + path + "\"", errno);
        }
    }
    return Registry(std::move(fd));
}

std::optional<Record> Registry::find(unsigned number) const {
    const std::string name = diskName(number);
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        failWithErrno("cannot open the record of " + name, errno);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw Failure("the record of " + name + " is not a regular file");
    }
    auto record = parseRecord(number, readAll(fd.get(), "the record of " + name));
    if (!record) {
        throw Failure("the record of " + name + " is damaged");
    }
    return record;
}

// Collects the numbers first and reads the records afterwards, through find, so one damaged record
// makes the whole listing throw.
std::vector<Record> Registry::all() const {
    // fdopendir takes over the descriptor it is given, so give it a copy
    // positioned at the start.
    UniqueFd copy(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* directory = copy ? ::fdopendir(copy.get()) : nullptr;
    if (directory == nullptr) {
        failWithErrno("cannot list the state directory", errno);
    }
    (void)copy.release();
    std::vector<unsigned> numbers;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (auto number = parseDiskName(entry->d_name)) {
            numbers.push_back(*number);
        }
    }
    const int error = errno;
    ::closedir(directory);
    if (error != 0) {
        failWithErrno("cannot list the state directory", error);
    }
    // readdir promises no order.
    std::sort(numbers.begin(), numbers.end());
    std::vector<Record> records;
    for (const unsigned number : numbers) {
        if (auto record = find(number)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

// Writes the whole record under a temporary name and then renames it, so the final name never
// holds a partly written record. The temporary name depends only on the number, so two writers at
// once would collide without the exclusive lock.
void Registry::add(const Record& record) const {
    const std::string name = diskName(record.number);
    const std::string temporary = name + std::string(temporarySuffix);
    ::unlinkat(fd_.get(), temporary.c_str(), 0);  // a leftover of an interrupted run
    UniqueFd fd(::openat(fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        failWithErrno("cannot make the record of " + name, errno);
    }
    try {
        writeAll(fd.get(), encodeRecord(record), "the record of " + name);
        // Closed before the rename, so an error reported only at close still keeps the new record
        // from being stored. Releasing first prevents a second close by the destructor.
        if (::close(fd.release()) != 0) {
            failWithErrno("cannot write the record of " + name, errno);
        }
        if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) != 0) {
            failWithErrno("cannot store the record of " + name, errno);
        }
    } catch (...) {
        ::unlinkat(fd_.get(), temporary.c_str(), 0);
        // Any earlier record of this number is still in place, since only a successful rename
        // replaces it.
        throw;
    }
}

void Registry::remove(unsigned number) const {
    const std::string name = diskName(number);
    // A missing record counts as deleted, so calling this twice is harmless.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        failWithErrno("cannot delete the record of " + name, errno);
    }
}

}  // namespace DiskImageTool
