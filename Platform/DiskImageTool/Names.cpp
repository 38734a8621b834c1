/*
 * Converts between loop numbers and node names, accepting a single spelling per number so that a
 * parsed name is the one `diskName` would produce.
 */
#include "Platform/DiskImageTool/Names.h"

namespace DiskImageTool {

namespace {
constexpr std::string_view prefix = "disk";
constexpr std::size_t maximumDigits = 9;  // keeps every number below 2^32
}  // namespace

std::optional<unsigned> parseDiskName(std::string_view name) {
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    // "0" passes, while "00" and "01" are refused for their leading zero.
    if (digits.empty() || digits.size() > maximumDigits || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    unsigned number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // "disk42" gives 4, then 4 * 10 + 2 = 42.
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

std::string diskName(unsigned number) {
    return std::string(prefix) + std::to_string(number);
}

std::string rawDiskName(unsigned number) {
    return "r" + diskName(number);
}

}  // namespace DiskImageTool
