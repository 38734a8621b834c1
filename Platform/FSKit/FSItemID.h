#pragma once
// The host's identity of an item: an unsigned 64-bit number, unique within a
// volume while the item is known. Three values are reserved.

#include <compare>
#include <cstdint>
#include <functional>

namespace FSKit {

struct FSItemID {
    std::uint64_t rawValue = 0;

    /// No item.
    static const FSItemID invalid;
    /// The parent of the root directory (the root's `parentID`).
    static const FSItemID parentOfRoot;
    /// The root directory.
    static const FSItemID rootDirectory;

    friend constexpr auto operator<=>(FSItemID, FSItemID) = default;
};

inline constexpr FSItemID FSItemID::invalid{0};
inline constexpr FSItemID FSItemID::parentOfRoot{1};
inline constexpr FSItemID FSItemID::rootDirectory{2};

}  // namespace FSKit

template <>
struct std::hash<FSKit::FSItemID> {
    std::size_t operator()(FSKit::FSItemID id) const noexcept { return std::hash<std::uint64_t>{}(id.rawValue); }
};
