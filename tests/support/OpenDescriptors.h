#pragma once
// What a process holds, for the tests that show a run leaves nothing behind:
// its descriptors, each with the object it refers to, and its threads.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace VornexTest {

/// What a descriptor refers to: the object's identity (its device and
/// inode, which stay when a file is renamed or replaced under its path, as
/// the log of the program that started the test may be) and, for messages,
/// its path or kind.
struct OpenDescriptor {
    dev_t device = 0;
    ino_t inode = 0;
    std::string target;

    bool operator==(const OpenDescriptor& other) const { return device == other.device && inode == other.inode; }
};

using OpenDescriptors = std::map<int, OpenDescriptor>;

/// Process `pid`'s descriptors by number, each with what it refers to (a
/// socket's inode, a file's path, an epoll or event descriptor); pipes only
/// when `pipes` is true (ThreadSanitizer's symbolizer pipes come and go on
/// their own). Listing this process leaves out the listing's own
/// descriptor. Empty when the process is gone.
inline OpenDescriptors openDescriptors(pid_t pid = ::getpid(), bool pipes = false) {
    OpenDescriptors descriptors;
    const std::string directoryPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(directoryPath.c_str());
    if (directory == nullptr) {
        return descriptors;
    }
    const int listing = pid == ::getpid() ? dirfd(directory) : -1;
    while (dirent* entry = readdir(directory)) {
        const int number = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || number == listing) {
            continue;
        }
        const std::string path = directoryPath + "/" + entry->d_name;
        std::error_code error;
        std::string target = std::filesystem::read_symlink(path, error).string();
        struct stat status {};
        if (!error && (pipes || !target.starts_with("pipe:")) && ::stat(path.c_str(), &status) == 0) {
            descriptors.emplace(number, OpenDescriptor{status.st_dev, status.st_ino, std::move(target)});
        }
    }
    closedir(directory);
    return descriptors;
}

/// The descriptors `now` holds that `before` did not, or that refer to
/// another object now, one per line.
inline std::string descriptorsAdded(const OpenDescriptors& before, const OpenDescriptors& now) {
    std::string added;
    for (const auto& [number, descriptor] : now) {
        const auto known = before.find(number);
        if (known == before.end() || !(known->second == descriptor)) {
            added += std::to_string(number) + " -> " + descriptor.target + "\n";
        }
    }
    return added;
}

/// Threads of process `pid`.
inline std::size_t threadCount(pid_t pid = ::getpid()) {
    std::size_t count = 0;
    if (DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* entry = readdir(directory)) {
            count += entry->d_name[0] != '.';
        }
        closedir(directory);
    }
    return count;
}

}  // namespace VornexTest
