#pragma once
// What this process's mount namespace has mounted.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace VornexTest {

/// A line of /proc/self/mounts.
struct MountEntry {
    std::string device;
    std::string type;
    std::string options;  // comma-separated
};

/// The mount at `mountPoint` in this mount namespace, if any.
inline std::optional<MountEntry> mountAt(const std::filesystem::path& mountPoint) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, options, rest;
    while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
        if (point == mountPoint.string()) {
            return MountEntry{device, type, options};
        }
    }
    return std::nullopt;
}

/// `mountPoint` is a mount point of this mount namespace.
inline bool isMounted(const std::filesystem::path& mountPoint) {
    return mountAt(mountPoint).has_value();
}

}  // namespace VornexTest
