/*
 * Hashes an item by its address, matching the default isEqual(), and builds its description from
 * that address and the virtual className(), which derived classes can override.
 */
#include "Platform/FSKit/FSItem.h"

#include <cstdio>
#include <functional>

namespace FSKit {

std::size_t FSItem::hash() const noexcept {
    return std::hash<const void*>{}(this);
}

std::string FSItem::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string description = "<";
    description += className();
    description += ": ";
    description += address;
    description += ">";
    return description;
}

}  // namespace FSKit
