#pragma once
// Which directory holds the device nodes diskN and rdiskN: "/dev", unless the
// environment variable VORNEX_DEVICE_DIRECTORY names another one (tests use a
// directory of their own). The disk-image tool makes its nodes there, prints
// their paths under it and lists them under it; the device daemon, which runs
// the tool with its own environment, looks for them there. Both read it here,
// so they never disagree. The tool checks the directory before it uses it
// (DeviceDirectory.h); the daemon checks each node it touches.

#include <cstdlib>
#include <string>
#include <string_view>

namespace DiskImageTool {

/// The environment variable that replaces "/dev".
inline constexpr const char* deviceDirectoryVariable = "VORNEX_DEVICE_DIRECTORY";
inline constexpr const char* defaultDeviceDirectory = "/dev";

/// The device directory as the environment selects it, unchecked. Any thread
/// (the environment must not be changed while others read it).
inline std::string deviceDirectoryPath() {
    const char* configured = std::getenv(deviceDirectoryVariable);
    return configured != nullptr ? std::string(configured) : std::string(defaultDeviceDirectory);
}

/// The path of node `name` in the device directory `directory`.
inline std::string devicePath(std::string_view directory, std::string_view name) {
    std::string path(directory);
    path += '/';
    path += name;
    return path;
}

}  // namespace DiskImageTool
