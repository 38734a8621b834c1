#pragma once
// Running vornex-hdiutil as a child process, and the loop-device bookkeeping
// the tests need to check it and to clean up after it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace DiskImageToolTests {

struct ToolResult {
    int status = -1;  ///< exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

/// Runs the tool with `arguments`; `deviceDirectory`, when given, is passed in
/// VORNEX_DEVICE_DIRECTORY (otherwise the variable is removed). `output` says
/// what the child's standard output is. Safe to call from several threads at
/// once.
enum class Output {
    captured,  ///< a pipe read into `ToolResult::out`
    broken,    ///< a pipe whose reading end is already closed: writes fail
    closed,    ///< no descriptor 1 at all
};
ToolResult runTool(const std::vector<std::string>& arguments,
                   const std::optional<std::string>& deviceDirectory, Output output = Output::captured);

/// Why the tests that bind loop devices cannot run here, or nothing if they can.
std::optional<std::string> loopDevicesUnavailable();

/// The loop devices bound to a file under `directory`: (loop number, backing file).
std::vector<std::pair<unsigned, std::string>> loopDevicesBackedUnder(const std::filesystem::path& directory);

/// The loop device with device number `device` is bound to the file `image`.
/// (Once freed, a loop device may at once serve a test running in parallel, so
/// "free" can only be checked as "no longer bound to this image".)
bool loopDeviceBoundTo(dev_t device, const std::filesystem::path& image);

/// Unbinds loop device `number` behind the tool's back, through a node made in
/// `scratch` for the purpose, if it is still bound to a file under `scratch`.
void unbindLoopDevice(unsigned number, const std::filesystem::path& scratch);

/// One image as "info -plist" lists it.
struct ListedImage {
    std::string imagePath;
    std::vector<std::string> devEntries;
    bool operator==(const ListedImage&) const = default;
};

/// Parses the output of "info -plist", insisting on exactly the keys the tool
/// promises ("images"; "image-path", "system-entities"; "dev-entry") and their
/// types; nothing if the text is anything else.
std::optional<std::vector<ListedImage>> parseInfo(const std::string& xml);

}  // namespace DiskImageToolTests
