#pragma once
// The host's command line and mount options, shared by the host and the
// mount helper (mount.vornex) so that both accept exactly the same words.
//
//   PROGRAM DEVICE MOUNTPOINT [-o OPTION[,OPTION...]]...
//
// Options the host understands:
//   allow_other                 other users may use the mount (off by default)
//   default_permissions         always on; accepted for compatibility
//   entry_timeout=S, attr_timeout=S
//                               how long the kernel keeps names and attributes
//                               (seconds, 0 to 3600; 1 by default)
//   ro, rw, nosuid, suid, nodev, dev, noexec, exec, noatime, atime,
//   sync, async, dirsync        the kernel's generic mount flags
// Anything else is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FSKit::Host {

/// The environment variable through which a mount helper hands the host a
/// descriptor; the host writes one byte to it once the kernel file system is
/// mounted, and closes it.
inline constexpr const char* readyDescriptorVariable = "VORNEX_MOUNT_READY_FD";

struct MountOptions {
    bool allowOther = false;
    double entryTimeout = 1.0;
    double attrTimeout = 1.0;
    /// The generic mount flags given, in order (ro, nosuid, ...).
    std::vector<std::string> mountFlags;
    /// Every option word as given, in order: the file system's task options.
    std::vector<std::string> words;

    /// Adds the comma-separated options of one `-o` argument. Returns the
    /// text of the first error ("unknown option 'x'", ...), or nothing.
    std::optional<std::string> add(std::string_view list);

    /// The options for the kernel's mount: "default_permissions,fsname=...,
    /// subtype=vornex[,allow_other][,flags]".
    std::string kernelOptions(const std::string& device) const;
};

struct CommandLine {
    std::string device;
    std::string mountPoint;
    MountOptions options;
};

/// The command line of the host, or the text of what is wrong with it.
struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;
    std::string error;
};
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

/// The usage line of the host program `program`.
std::string usage(std::string_view program);

}  // namespace FSKit::Host
