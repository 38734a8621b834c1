#pragma once
// A directory-entry packer for tests: it keeps a copy of every entry it
// accepts and has room for a fixed number of them; the entry after the last
// that fits is refused (and recorded as refused), as a host's full reply
// buffer refuses it. Made to take items, it also takes entries with their
// items (kept with the entry, refused ones too) and says it has `room` bytes.

#include <cstddef>
#include <limits>
#include <memory>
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
        std::shared_ptr<FSKit::FSItem> item;  // handed over with the entry, if any
    };

    explicit RecordingEntryPacker(std::size_t capacity = std::numeric_limits<std::size_t>::max(),
                                  bool takesItems = false, std::size_t room = std::numeric_limits<std::size_t>::max())
        : capacity_(capacity), takesItems_(takesItems), room_(room) {}

    bool takesItems() const override { return takesItems_; }
    std::size_t room() const override { return room_; }

    bool packEntry(const FSKit::FSFileName& name, std::shared_ptr<FSKit::FSItem> item,
                   const FSKit::FSItemAttributes& attributes, FSKit::FSDirectoryCookie nextCookie) override {
        std::lock_guard lock(mutex_);
        Entry entry{name, attributes.type(), attributes.fileID(), nextCookie, attributes, std::move(item)};
        if (entries_.size() >= capacity_) {
            refused_.push_back(std::move(entry));
            return false;
        }
        entries_.push_back(std::move(entry));
        return true;
    }

    bool packEntry(const FSKit::FSFileName& name, FSKit::FSItemType itemType, FSKit::FSItemID itemID,
                   FSKit::FSDirectoryCookie nextCookie, const FSKit::FSItemAttributes* attributes) override {
        std::lock_guard lock(mutex_);
        Entry entry{name, itemType, itemID, nextCookie, std::nullopt, nullptr};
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
    const bool takesItems_;
    const std::size_t room_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<Entry> refused_;
};

}  // namespace Vornex::Testing
