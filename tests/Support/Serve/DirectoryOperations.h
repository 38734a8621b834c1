#pragma once
// Operations on a directory tree, each made with plain system calls in a
// directory prepared for it and summed up as text: the result of each call (a
// value or the errno's name) and what the tree shows afterwards. The same
// operation made in a directory served through the whole system and directly
// in a plain directory, both prepared alike, must give the same text.
//
// What differs between any two file systems by nature (inode and device
// numbers, times the system sets by itself, block counts) is left out of the
// summaries; times an operation sets explicitly are in.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ServeTests {

namespace fs = std::filesystem;

struct DirectoryOperation {
    const char* name;
    /// Made directly, with plain system calls, in a new empty directory: what
    /// the operation starts from.
    std::function<void(const fs::path& directory)> prepare;
    /// The operation, made in that directory; returns the summary.
    std::function<std::string(const fs::path& directory)> run;
};

/// "0" for success, the errno's name otherwise (EEXIST, ENOTEMPTY, ...).
inline std::string outcome(int result) {
    if (result >= 0) {
        return "0";
    }
    const char* name = strerrorname_np(errno);
    return name != nullptr ? name : std::to_string(errno);
}

/// The file's type, permission bits, link count, size, owner and group.
inline std::string describeStatus(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return "lstat " + outcome(-1);
    }
    const char* type = S_ISREG(status.st_mode)    ? "file"
                       : S_ISDIR(status.st_mode)  ? "directory"
                       : S_ISLNK(status.st_mode)  ? "symlink"
                       : S_ISFIFO(status.st_mode) ? "fifo"
                                                  : "other";
    char text[160];
    std::snprintf(text, sizeof text, "%s mode %04o links %lu size %lld owner %u:%u", type,
                  static_cast<unsigned>(status.st_mode & 07777), static_cast<unsigned long>(status.st_nlink),
                  S_ISDIR(status.st_mode) ? 0LL : static_cast<long long>(status.st_size), status.st_uid,
                  status.st_gid);
    return text;
}

/// The names in `directory`, sorted, without "." and "..".
inline std::vector<std::string> listNames(const fs::path& directory) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) {
        return {"opendir " + outcome(-1)};
    }
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (errno != 0) {
        names.push_back("readdir " + outcome(-1));
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += part;
        text += ' ';
    }
    return text;
}

/// Writes `bytes` to `path` (created with mode 0644, or truncated) with
/// `flags` added to the open.
inline std::string writeFile(const fs::path& path, const std::string& bytes, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        return "open " + outcome(-1);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            const std::string failure = "write " + outcome(-1);
            ::close(fd);
            return failure;
        }
        done += static_cast<std::size_t>(written);
    }
    return "close " + outcome(::close(fd));
}

/// The bytes of `path`, or "<errno name>" when it cannot be read.
inline std::string readFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "<open " + outcome(-1) + ">";
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            bytes = "<read " + outcome(-1) + ">";
            break;
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

/// A short fingerprint of `bytes`: their size and FNV-1a hash.
inline std::string fingerprint(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return std::to_string(bytes.size()) + " bytes #" + std::to_string(hash);
}

/// `size` bytes of a pattern that repeats at no power of two.
inline std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    }
    return bytes;
}

std::vector<DirectoryOperation> directoryOperations();

}  // namespace ServeTests
