/*
 * Turns option words and command-line arguments into checked values. parseCommandLine feeds each
 * -o list to MountOptions::add, which accumulates across calls, and kernelOptions renders the
 * result for libfuse, leaving out the timeouts. Errors travel as text in the return value.
 */
#include "Platform/FSKit/Host/MountOptions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace FSKit::Host {

namespace {

// These words go to libfuse unchanged and in the order given, contradictory pairs such as ro and
// rw included.
constexpr std::array genericFlags{"ro",     "rw",   "nosuid", "suid", "nodev", "dev",  "noexec",
                                  "exec",   "noatime", "atime", "sync", "async", "dirsync"};

constexpr double maximumTimeout = 3600;

std::optional<double> parseTimeout(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "1.5" passes, while "1s" stops short of the end and fails.
    // isfinite is needed for "nan", which from_chars accepts and which both range comparisons
    // would let through.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > maximumTimeout) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Returns nullopt on success. Words before a bad one have already been applied when it is found,
// so after an error the object holds part of the list and must not be used as a complete result.
std::optional<std::string> MountOptions::add(std::string_view list) {
    if (list.empty()) {
        return "empty option list";
    }
    while (!list.empty()) {
        // "ro,,dev" yields "ro", an empty word that is skipped, and "dev"; without a comma,
        // substr(0, npos) takes all that is left.
        const auto comma = list.find(',');
        const std::string_view word = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (word.empty()) {
            continue;
        }
        const auto equals = word.find('=');
        const std::string_view key = word.substr(0, equals);
        if (equals != std::string_view::npos && (key == "entry_timeout" || key == "attr_timeout")) {
            const auto value = parseTimeout(word.substr(equals + 1));
            if (!value) {
                return "option '" + std::string(word) + "' needs a number of seconds from 0 to 3600";
            }
            (key == "entry_timeout" ? entryTimeout : attrTimeout) = *value;
        } else if (word == "allow_other") {
            allowOther = true;
        } else if (word == "default_permissions") {
            // Always on.
        } else if (std::find(genericFlags.begin(), genericFlags.end(), word) != genericFlags.end()) {
            mountFlags.emplace_back(word);
        } else {
            return "unknown option '" + std::string(word) + "'";
        }
        words.emplace_back(word);
    }
    return std::nullopt;
}

std::string MountOptions::kernelOptions(const std::string& device) const {
    // libfuse splits its option list at commas; a device path holding one
    // would break the list, so commas in it are escaped.
    std::string escaped;
    for (const char c : device) {
        // The backslash is the escape character, so it needs escaping too: "/dev/a,b" becomes
        // "/dev/a\,b".
        if (c == ',' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    std::string options = "default_permissions,subtype=vornex,fsname=" + escaped;
    if (allowOther) {
        options += ",allow_other";
    }
    for (const auto& flag : mountFlags) {
        options += "," + flag;
    }
    return options;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-o") {
            if (i + 1 >= argc) {
                return {std::nullopt, "option -o needs a value"};
            }
            if (auto error = line.options.add(argv[++i])) {
                return {std::nullopt, *error};
            }
        } else if (argument.starts_with("-o")) {
            // Takes the attached form, "-oro"; the exact "-o" has to be tested first, since it
            // would match here with an empty list.
            if (auto error = line.options.add(argument.substr(2))) {
                return {std::nullopt, *error};
            }
        } else if (argument.starts_with("-") && argument.size() > 1) {
            return {std::nullopt, "unknown argument '" + std::string(argument) + "'"};
        } else {
            // A lone "-" also lands here, as does an empty argument, which counts as positional
            // and is refused further down.
            positional.emplace_back(argument);
        }
    }
    if (positional.size() != 2) {
        return {std::nullopt, positional.size() < 2 ? "a device and a mount point are needed"
                                                     : "too many arguments: '" + positional[2] + "'"};
    }
    line.device = positional[0];
    line.mountPoint = positional[1];
    if (line.device.empty() || line.mountPoint.empty()) {
        return {std::nullopt, "the device and the mount point must not be empty"};
    }
    return {std::move(line), {}};
}

std::string usage(std::string_view program) {
    return "usage: " + std::string(program) + " DEVICE MOUNTPOINT [-o OPTION[,OPTION...]]";
}

}  // namespace FSKit::Host
