#pragma once
// Where the disk-image tool is: the build setting VORNEX_DISK_IMAGE_TOOL_PATH,
// handed to code that links the CMake target PlatformDiskImageTool.

#ifndef VORNEX_DISK_IMAGE_TOOL
#error "Link the PlatformDiskImageTool target to learn the disk-image tool's path"
#endif

namespace DiskImageTool {

/// The executable to run where the system runs the platform's disk-image tool.
inline constexpr const char* toolPath = VORNEX_DISK_IMAGE_TOOL;

}  // namespace DiskImageTool
