#pragma once
// Device names the tool hands out: "disk" followed by a decimal number, and
// the name of the matching raw node, "rdisk" followed by the same number.

#include <optional>
#include <string>
#include <string_view>

namespace DiskImageTool {

/// The number N of a name of the form "diskN", where N is written as the tool
/// writes it (decimal digits, no sign, no leading zero, at most nine digits);
/// nothing for any other text ("disk", "disk01", "disk1s1", "../x", "loop0").
std::optional<unsigned> parseDiskName(std::string_view name);

/// "disk" followed by `number` in decimal.
std::string diskName(unsigned number);

/// "rdisk" followed by `number` in decimal.
std::string rawDiskName(unsigned number);

}  // namespace DiskImageTool
