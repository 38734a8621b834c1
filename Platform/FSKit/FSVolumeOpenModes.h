#pragma once
// The ways an item is opened: for reading, for writing, or both.

#include <cstdint>

#include "Platform/FSKit/OptionSet.h"

namespace FSKit {

struct FSVolumeOpenModes : OptionSet<FSVolumeOpenModes, std::uint32_t> {
    using OptionSet::OptionSet;

    static const FSVolumeOpenModes read;
    static const FSVolumeOpenModes write;
};

inline constexpr FSVolumeOpenModes FSVolumeOpenModes::read{1};
inline constexpr FSVolumeOpenModes FSVolumeOpenModes::write{2};

}  // namespace FSKit
