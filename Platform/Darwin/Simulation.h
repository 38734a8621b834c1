#pragma once
// The simulated kernel behind Darwin.h, and how a test sets it up and reads
// back what the programs did.
//
// A simulation is a directory:
//   state    the kernel state (sysctls, file-system types, loaded extensions,
//            device nodes, mounts, and how the next load, unload, mount and
//            alert answer); written by a test, changed by the programs
//   events   one line per recorded call (mount, ioctl, notice, alert,
//            notification, URL opening, extension load/unload, sysctl write)
//   dev/     one ordinary file per device node; opening the node opens it,
//            so a device descriptor is a real descriptor that can be passed on
//   root/    the platform's own files ("/Library/...", "/System/...")
//
// Which simulation a process uses: the one `use()` selected; otherwise the
// directory named by the environment variable VORNEX_DARWIN_SIMULATION; otherwise
// the system's own (VORNEX_DARWIN_SYSTEM_STATE, set when building). A
// process that runs with raised privileges (set-user-id) never follows the
// environment variable: it uses the system's simulation, and only when that
// directory belongs to root and nobody else can write to it; it also removes
// the variable so that its children see the same kernel.

#include "Platform/Darwin/Darwin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Darwin::Simulation {

inline constexpr const char* environmentVariable = "VORNEX_DARWIN_SIMULATION";

struct StringSysctl {
    std::string name;
    std::string value;
};

struct IntSysctl {
    std::string name;
    int32_t value = 0;
};

/// A loaded kernel extension; `fileSystem`, when not empty, is the
/// file-system type it registers together with its sysctls
/// "vfs.generic.<fs>.version.number" (the version),
/// "vfs.generic.<fs>.control.tunables_initialized" and
/// "vfs.generic.<fs>.tunables.admin_group".
struct Kext {
    std::string identifier;
    std::string version;
    std::string fileSystem;
};

struct Device {
    std::string name;        // node name under "/dev/"
    uint32_t rdev = 0;       // device number reported by fstat
    bool busy = false;       // opening fails with EBUSY
    uint32_t random = 0;     // answer to FUSE_IOC_GET_RANDOM
    int ioctlErrno = 0;      // non-zero: FUSE_IOC_GET_RANDOM fails with it
};

struct Mounted {
    std::string path;
    std::string type;
};

struct State {
    std::vector<StringSysctl> strings{{"kern.osrelease", "24.3.0"}};
    std::vector<IntSysctl> ints;
    std::vector<std::string> fileSystems;
    std::vector<Kext> kexts;
    std::vector<Device> devices;
    std::vector<Mounted> mounts;
    KextReturn kextLoadResult = 0;  // answer of the next loads
    Kext kextOnLoad;                // what a successful load adds (nothing when no identifier)
    KextReturn kextUnloadResult = 0;
    int mountErrno = 0;             // non-zero: mount(2) fails with it
    AlertResponse alertResponse = alertDefaultResponse;

    /// Registers a loaded extension with its file system and sysctls.
    void loadKext(const Kext& kext);
    void setString(const std::string& name, const std::string& value);
    void setInt(const std::string& name, int32_t value);
    const std::string* string(const std::string& name) const;
    const int32_t* integer(const std::string& name) const;
};

struct Event {
    std::string kind;  // "mount", "ioctl", "notice", "alert", "notification", "open-url",
                       // "kext-load", "kext-unload", "sysctl-write"
    std::vector<std::string> fields;
};

/// Creates (or rewrites) a simulation directory with this state, its device
/// files and an empty root; earlier events are kept.
void save(const std::string& directory, const State& state);

/// The state as it is now (after the programs changed it).
State load(const std::string& directory);

/// Every recorded event, oldest first. Fields of "mount": type, directory,
/// flags (decimal), the data record as lower-case hex. "ioctl": device name,
/// request (hex "0x..."), the 32-bit value passed. "notice": level, icon,
/// header, message, button. "alert": level, icon, header, message, default,
/// alternate, other buttons, response. "notification": name, object,
/// "immediate" or "deferred", then key and value alternating. "open-url":
/// the URL. "kext-load": the URL. "kext-unload": the identifier.
/// "sysctl-write": name, decimal value.
std::vector<Event> events(const std::string& directory);

/// The file behind device node `name`.
std::string devicePath(const std::string& directory, const std::string& name);

/// Where the platform's file `path` lies in this simulation.
std::string rootPath(const std::string& directory, const std::string& path);

/// Selects the simulation of this process (tests).
void use(const std::string& directory);

/// The directory chosen for a process by the rule above; empty when none
/// can be trusted. `secure` says the process runs with raised privileges.
std::string chooseDirectory(bool secure, const char* environmentValue,
                            const std::string& systemDirectory);

/// Decodes the lower-case hex of a "mount" event.
std::vector<unsigned char> fromHex(const std::string& text);

}  // namespace Darwin::Simulation
