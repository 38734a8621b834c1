#pragma once
// The small values that volume operations take and give: directory cookies
// and verifiers, access masks, synchronisation flags, the extended-attribute
// set policy and the options of mounting, activating and deactivating (open
// modes: FSVolumeOpenModes.h).

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/FSKit/FSVolumeOpenModes.h"
#include "Platform/FSKit/OptionSet.h"

namespace FSKit {

/// Where a directory enumeration goes on: 0 starts at the beginning; every
/// other value is one the volume handed out as an entry's next cookie.
using FSDirectoryCookie = std::uint64_t;
inline constexpr FSDirectoryCookie FSDirectoryCookieInitial = 0;

/// The directory's version as the volume last reported it; a volume that
/// does not track versions always answers the initial one.
using FSDirectoryVerifier = std::uint64_t;
inline constexpr FSDirectoryVerifier FSDirectoryVerifierInitial = 0;

/// The kinds of access an access check asks about.
struct FSAccessMask : OptionSet<FSAccessMask, std::uint64_t> {
    using OptionSet::OptionSet;
    static const FSAccessMask readData;
    static const FSAccessMask writeData;
    static const FSAccessMask execute;
    static const FSAccessMask search;  ///< execute, on a directory
    static const FSAccessMask delete_;
    static const FSAccessMask appendData;
    static const FSAccessMask deleteChild;
    static const FSAccessMask readAttributes;
    static const FSAccessMask writeAttributes;
    static const FSAccessMask readXattr;
    static const FSAccessMask writeXattr;
    static const FSAccessMask readSecurity;
    static const FSAccessMask writeSecurity;
    static const FSAccessMask takeOwnership;
};
inline constexpr FSAccessMask FSAccessMask::readData{0x2};
inline constexpr FSAccessMask FSAccessMask::writeData{0x4};
inline constexpr FSAccessMask FSAccessMask::execute{0x8};
inline constexpr FSAccessMask FSAccessMask::search{0x8};
inline constexpr FSAccessMask FSAccessMask::delete_{0x10};
inline constexpr FSAccessMask FSAccessMask::appendData{0x20};
inline constexpr FSAccessMask FSAccessMask::deleteChild{0x40};
inline constexpr FSAccessMask FSAccessMask::readAttributes{0x80};
inline constexpr FSAccessMask FSAccessMask::writeAttributes{0x100};
inline constexpr FSAccessMask FSAccessMask::readXattr{0x200};
inline constexpr FSAccessMask FSAccessMask::writeXattr{0x400};
inline constexpr FSAccessMask FSAccessMask::readSecurity{0x800};
inline constexpr FSAccessMask FSAccessMask::writeSecurity{0x1000};
inline constexpr FSAccessMask FSAccessMask::takeOwnership{0x2000};

/// How a synchronisation should wait for the data to reach the device.
enum class FSSyncFlags : std::int32_t {
    wait = 1,    ///< return when everything is written
    noWait = 2,  ///< start writing, return at once
    dWait = 4,   ///< like wait, for data only
};

/// What setting an extended attribute may do. A raw value without a name
/// below can reach the volume too; it sets like `alwaysSet`.
enum class FSSetXattrPolicy : std::uint32_t {
    alwaysSet = 0,
    mustCreate = 1,   ///< fail if the attribute exists
    mustReplace = 2,  ///< fail if it does not
    delete_ = 3,      ///< remove the attribute
};

/// Options of mounting, activating, loading and unloading: the words given
/// on the host's command line for the task.
struct FSTaskOptions {
    std::vector<std::string> taskOptions;
};

/// Options of deactivating a volume.
struct FSDeactivateOptions : OptionSet<FSDeactivateOptions, std::uint64_t> {
    using OptionSet::OptionSet;
    /// Deactivate even if files are still open.
    static const FSDeactivateOptions force;
};
inline constexpr FSDeactivateOptions FSDeactivateOptions::force{1};

}  // namespace FSKit
