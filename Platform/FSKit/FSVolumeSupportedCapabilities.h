#pragma once
// `FSVolumeSupportedCapabilities`: what a volume tells its host it can do.
// A new record holds the defaults: every capability off, case-sensitive
// names.

#include <cstdint>

namespace FSKit {

/// How a volume compares names.
enum class FSVolumeCaseFormat : std::int32_t {
    sensitive = 0,
    insensitive = 1,
    insensitiveCasePreserving = 2,
};

struct FSVolumeSupportedCapabilities {
    bool supportsPersistentObjectIDs = false;
    bool supportsSymbolicLinks = false;
    bool supportsHardLinks = false;
    bool supportsJournal = false;
    bool supportsActiveJournal = false;
    bool doesNotSupportRootTimes = false;
    bool supportsSparseFiles = false;
    bool supportsZeroRuns = false;
    bool supportsFastStatFS = false;
    bool supports2TBFiles = false;
    bool supportsOpenDenyModes = false;
    bool supportsHiddenFiles = false;
    bool doesNotSupportVolumeSizes = false;
    bool supports64BitObjectIDs = false;
    bool supportsDocumentID = false;
    bool doesNotSupportImmutableFiles = false;
    bool doesNotSupportSettingFilePermissions = false;
    bool supportsSharedSpace = false;
    bool supportsVolumeGroups = false;
    /// Listing a directory with attributes costs the volume no request per
    /// entry, and it hands each entry's item to a packer that takes items:
    /// the host may ask for listings with attributes freely.
    bool supportsItemsInEnumeration = false;
    FSVolumeCaseFormat caseFormat = FSVolumeCaseFormat::sensitive;

    friend bool operator==(const FSVolumeSupportedCapabilities&, const FSVolumeSupportedCapabilities&) = default;
};

}  // namespace FSKit
