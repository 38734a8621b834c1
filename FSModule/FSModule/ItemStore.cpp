/*
 * Both operations do their table work inside one `withLock` call, so a removal and a copy of the
 * item list never interleave. The caller gets plain values that stay usable after the lock is
 * gone.
 */
#include "FSModule/FSModule/ItemStore.h"

#include "FSModule/Common/Loggers.h"
#include "Platform/Base/Fatal.h"

namespace ZKFSModule {

std::int64_t Item::Store::remove(const Item& item) {
    return table_.withLock([&](Table& table) {
        auto found = table.find(item.fileID());
        if (found == table.end()) {
            throw Error(Error::itemNotFound);
        }
        // Read before the erase, which destroys the entry `found` refers to.
        const std::int64_t lookups = found->second.lookups;
        table.erase(found);
        return lookups;
    });
}

std::vector<std::shared_ptr<Item>> Item::Store::snapshot() {
    return table_.withLock([](Table& table) {
        // Shared pointers keep these items alive even if `remove` drops their entries meanwhile.
        std::vector<std::shared_ptr<Item>> items;
        items.reserve(table.size());
        for (auto& [id, entry] : table) {
            items.push_back(entry.item);
        }
        return items;
    });
}

void Item::Store::newItemAlreadyLocked() {
    // Nobody else can know an item that was made a moment ago.
    Logger::fsModule().error("New item already locked");
    Base::fatalError();
}

}  // namespace ZKFSModule
