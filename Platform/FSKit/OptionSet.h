#pragma once
// Sets of bit flags with a raw value, as the host spells them: each flag is a
// value of the set's own type, and a set is the union of its flags.
//
//   struct FSVolumeOpenModes : OptionSet<FSVolumeOpenModes, std::uint32_t> { ... };
//   FSVolumeOpenModes modes = FSVolumeOpenModes::read | FSVolumeOpenModes::write;
//   modes.contains(FSVolumeOpenModes::write);

#include <concepts>

namespace FSKit {

template <class Self, std::unsigned_integral Raw>
struct OptionSet {
    using RawValue = Raw;

    Raw rawValue = 0;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}

    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    /// Every flag of `flags` is in the set.
    constexpr bool contains(Self flags) const noexcept { return (rawValue & flags.rawValue) == flags.rawValue; }
    constexpr void insert(Self flags) noexcept { rawValue |= flags.rawValue; }
    constexpr void remove(Self flags) noexcept { rawValue &= ~flags.rawValue; }

    friend constexpr Self operator|(Self left, Self right) noexcept { return Self(Raw(left.rawValue | right.rawValue)); }
    friend constexpr Self operator&(Self left, Self right) noexcept { return Self(Raw(left.rawValue & right.rawValue)); }
    friend constexpr bool operator==(Self left, Self right) noexcept { return left.rawValue == right.rawValue; }
};

}  // namespace FSKit
