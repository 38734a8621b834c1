/*
 * Turns argv into a checked CommandLine, or into nothing plus a message for the user. One pass
 * over the arguments gathers option values and positionals, and only afterwards are the two paths
 * and the mount helper checked against the file system, so a mistake in the syntax is reported
 * first. The helpers checkDirectory and splitOptions return an error text, where an empty optional
 * means success, and parse hands that text on through its out parameter.
 */
#include "Support/Serve/CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Serve {

namespace {

// What is wrong with `path` as `what`, if anything: it must be an absolute
// path of usable length naming an existing directory that is not a symbolic
// link.
std::optional<std::string> checkDirectory(std::string_view what, const std::string& path) {
    // Must come first, since front() on an empty string is undefined.
    if (path.empty()) {
        return std::string(what) + " is empty";
    }
    if (path.front() != '/') {
        return std::string(what) + " '" + path + "' is not an absolute path";
    }
    // PATH_MAX counts the terminating null: where it is 4096, a path of 4095 bytes passes and one
    // of 4096 is refused.
    if (path.size() >= PATH_MAX) {
        return std::string(what) + " is longer than " + std::to_string(PATH_MAX - 1) + " bytes";
    }
    // A trailing slash would make lstat follow a final symbolic link.
    std::string bare = path;
    // Stops at one character so that "/" stays "/", while "/srv/data//" becomes "/srv/data". Only
    // the copy is shortened; messages show the path as it was typed.
    while (bare.size() > 1 && bare.back() == '/') {
        bare.pop_back();
    }
    struct stat status {};
    // lstat leaves only the last component unfollowed, so a symbolic link earlier in the path is
    // accepted.
    if (::lstat(bare.c_str(), &status) != 0) {
        return std::string(what) + " '" + path + "': " + std::strerror(errno);
    }
    if (S_ISLNK(status.st_mode)) {
        return std::string(what) + " '" + path + "' is a symbolic link";
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::string(what) + " '" + path + "' is not a directory";
    }
    return std::nullopt;
}

// Appends to `options`, so the values of several -o arguments add up. "ro,noatime" gives two
// options; "", "ro," and "ro,,noatime" are refused for their empty part.
std::optional<std::string> splitOptions(const std::string& text, std::vector<std::string>& options) {
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(',', start);
        const auto option = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (option.empty()) {
            return "the mount options '" + text + "' hold an empty option";
        }
        for (const char c : option) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as control characters; with it, UTF-8 text passes.
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
                return "the mount options '" + text + "' hold a space or a control character";
            }
        }
        options.push_back(option);
        if (end == std::string::npos) {
            return std::nullopt;
        }
        // After a trailing comma this equals the text's size, where substr still gives an empty
        // string, so the next pass reports the empty option.
        start = end + 1;
    }
}

// A whole number of milliseconds from 1 up to the usual patience; nothing
// otherwise.
std::optional<std::chrono::milliseconds> parsePatience(std::string_view text) {
    std::int64_t milliseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    // from_chars skips no leading space and takes no plus sign, and the end test refuses trailing
    // text such as "250ms". 1 and 10000 are accepted, 0 and 10001 are not, and a number too large
    // for 64 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || milliseconds < 1 ||
        std::chrono::milliseconds(milliseconds) > kModulePatience) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace

const char* CommandLine::usage() {
    return "usage: vornex-serve [-o OPTIONS] [--mount-helper PATH] [--give-back-after MS] [--exec CMD] SOURCE "
           "MOUNTPOINT";
}

// `why` is set on each path that returns nothing and left alone otherwise. When a single-value
// option is repeated, the last one wins.
std::optional<CommandLine> CommandLine::parse(int argc, const char* const* argv, const std::string& defaultMountHelper,
                                              std::string& why) {
    CommandLine line;
    line.mountHelper = defaultMountHelper;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "-h" || argument == "--help") {
            // Returns before the positionals are counted or checked, so the caller must look at
            // `help` before it uses the paths.
            line.help = true;
            return line;
        }
        if (argument == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        }
        if (argument == "-o" || argument == "--exec" || argument == "--mount-helper" ||
            argument == "--give-back-after") {
            if (!hasValue) {
                why = "option " + argument + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like: in "--exec --help" the command is
            // "--help", and no help is shown.
            const std::string value = argv[++i];
            if (argument == "-o") {
                if (auto error = splitOptions(value, line.options)) {
                    why = *error;
                    return std::nullopt;
                }
            } else if (argument == "--exec") {
                if (value.empty()) {
                    why = "the command of --exec is empty";
                    return std::nullopt;
                }
                line.command = value;
            } else if (argument == "--give-back-after") {
                const auto patience = parsePatience(value);
                if (!patience) {
                    why = "--give-back-after takes a whole number of milliseconds from 1 to " +
                          std::to_string(kModulePatience.count()) + ", not '" + value + "'";
                    return std::nullopt;
                }
                line.modulePatience = *patience;
            } else {
                line.mountHelper = value;
            }
            continue;
        }
        // A lone "-" is not an option and counts as a positional argument.
        if (argument.size() > 1 && argument.front() == '-') {
            why = "unknown option '" + argument + "'";
            return std::nullopt;
        }
        positional.push_back(argument);
    }
    if (positional.size() != 2) {
        why = positional.size() < 2 ? "SOURCE and MOUNTPOINT are both needed" : "too many arguments";
        return std::nullopt;
    }
    line.source = positional[0];
    line.mountPoint = positional[1];
    if (!line.command) {
        if (auto error = checkDirectory("SOURCE", line.source)) {
            why = *error;
            return std::nullopt;
        }
    } else if (line.source.empty()) {
        why = "SOURCE is empty";
        return std::nullopt;
    }
    if (auto error = checkDirectory("MOUNTPOINT", line.mountPoint)) {
        why = *error;
        return std::nullopt;
    }
    // The kernel lists the mount under the mount point's canonical path,
    // where it is looked for before an undo or after the FUSE side ended.
    char canonical[PATH_MAX];
    // Resolves the links in parent directories that checkDirectory let through: with /link
    // pointing to /data, /link/mnt becomes /data/mnt.
    if (::realpath(line.mountPoint.c_str(), canonical) == nullptr) {
        why = "MOUNTPOINT '" + line.mountPoint + "': " + std::strerror(errno);
        return std::nullopt;
    }
    line.mountPoint = canonical;
    // Applies to the default helper as well as to one given by option.
    if (line.mountHelper.empty() || line.mountHelper.front() != '/' || ::access(line.mountHelper.c_str(), X_OK) != 0) {
        why = "the mount helper '" + line.mountHelper + "' is not an executable given by its absolute path";
        return std::nullopt;
    }
    return line;
}

}  // namespace Serve
