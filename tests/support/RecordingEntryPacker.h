#pragma once
// A directory-entry packer for tests: it keeps a copy of every entry it
// accepts and has room for a fixed number of them; the entry after the last
// that fits is refused (and recorded as refused), as a host's full reply
// buffer refuses it.

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/FSKit/FSDirectoryEntryPacker.h"

namespace Vornex::Testing {

class RecordingEntryPacker final : public FSKit::FSDirectoryEntryPacker {
public:
    struct Entry {
        FSKit::FSFileName name;
        FSKit::FSItemType itemType;
        FSKit::FSItemID itemID;
        FSKit::FSDirectoryCookie nextCookie;
        std::optional<FSKit::FSItemAttributes> attributes;
    };

    explicit RecordingEntryPacker(std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : capacity_(capacity) {}

    bool packEntry(const FSKit::FSFileName& name, FSKit::FSItemType itemType, FSKit::FSItemID itemID,
                   FSKit::FSDirectoryCookie nextCookie, const FSKit::FSItemAttributes* attributes) override {
        std::lock_guard lock(mutex_);
        Entry entry{name, itemType, itemID, nextCookie, std::nullopt};
        if (attributes != nullptr) {
            entry.attributes.emplace(*attributes);
        }
        if (entries_.size() >= capacity_) {
            refused_.push_back(std::move(entry));
            return false;
        }
        entries_.push_back(std::move(entry));
        return true;
    }

    /// The entries accepted, in order.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    /// The entries refused for want of room, in order.
    std::vector<Entry> refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<Entry> refused_;
};

}  // namespace Vornex::Testing
