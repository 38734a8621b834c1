#pragma once
// vornex-serve's command line:
//
//   vornex-serve [-o OPTIONS] [--mount-helper PATH] SOURCE MOUNTPOINT
//   vornex-serve [-o OPTIONS] [--mount-helper PATH] --exec CMD SOURCE MOUNTPOINT
//
// SOURCE is the directory to serve (absolute, an existing directory, not a
// symbolic link); with --exec it is handed to CMD as it is and not checked.
// MOUNTPOINT is an existing directory (absolute, not a symbolic link), kept
// as its canonical path.
// OPTIONS are mount options separated by commas. --mount-helper names the
// mount helper to run (default: the installed mount.vornex).

#include <optional>
#include <string>
#include <vector>

namespace Serve {

struct CommandLine {
    std::string source;
    std::string mountPoint;
    std::vector<std::string> options;
    std::optional<std::string> command;  // --exec
    std::string mountHelper;
    bool help = false;

    /// The command line parsed and its paths checked, or nothing with `why`
    /// set to a message for the user. `defaultMountHelper` is used unless
    /// --mount-helper is given.
    static std::optional<CommandLine> parse(int argc, const char* const* argv, const std::string& defaultMountHelper,
                                            std::string& why);

    static const char* usage();
};

}  // namespace Serve
