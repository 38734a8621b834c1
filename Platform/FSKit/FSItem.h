#pragma once
// The host's item: the object a file-system module hands the host for every
// file, directory or other node of a volume, and that the host passes back to
// every item operation. The module derives its own item class from `FSItem`;
// the host only keeps, compares and hashes items and prints their
// descriptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace FSKit {

/// The kind of node an item is.
enum class FSItemType : std::uint32_t {
    unknown = 0,
    file = 1,  // a regular file
    directory = 2,
    symlink = 3,
    fifo = 4,
    charDevice = 5,
    blockDevice = 6,
    socket = 7,
};

class FSItem {
public:
    virtual ~FSItem() = default;

    FSItem(const FSItem&) = delete;
    FSItem& operator=(const FSItem&) = delete;

    /// Whether `other` stands for the same node. By default only the object
    /// itself does; a derived class that overrides this overrides `hash()` too.
    virtual bool isEqual(const FSItem* other) const noexcept { return other == this; }
    virtual std::size_t hash() const noexcept;

    /// "<ClassName: 0x...>": the class name and the object's address.
    std::string debugDescription() const;

protected:
    // Only a derived class makes items; it says which of its own initialisers
    // stand in for this one.
    FSItem() = default;

    /// The name `debugDescription()` shows.
    virtual std::string_view className() const noexcept { return "FSItem"; }
};

}  // namespace FSKit
