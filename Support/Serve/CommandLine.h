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
// --give-back-after MS shortens how long vornex-serve waits, after the
// module's connection ended abnormally, for the module to give the device
// back before it gives it back itself: a whole number of milliseconds from 1
// up to the usual 10 seconds (for tests of a module that was killed, which
// never gives it back).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Serve {

/// How long a module whose connection ended without FUSE_DESTROY may take to
/// give its device back itself: its deactivation waits at most 5 seconds for
/// the FUSE side, and the daemon answers within seconds.
inline constexpr std::chrono::milliseconds kModulePatience{10'000};

struct CommandLine {
    std::string source;
    std::string mountPoint;
    std::vector<std::string> options;
    std::optional<std::string> command;  // --exec
    std::string mountHelper;
    std::chrono::milliseconds modulePatience = kModulePatience;  // --give-back-after
    bool help = false;

    /// The command line parsed and its paths checked, or nothing with `why`
    /// set to a message for the user. `defaultMountHelper` is used unless
    /// --mount-helper is given.
    static std::optional<CommandLine> parse(int argc, const char* const* argv, const std::string& defaultMountHelper,
                                            std::string& why);

    static const char* usage();
};

}  // namespace Serve
