/*
 * Keeps a locked table from image to user and state, in which an activation claims its image with
 * reserve, then confirms it with activate or gives it up with remove, while mayDeactivate decides
 * from a copy of the entry.
 */
#include "FSModule/Daemon/DeviceOwners.h"

#include <algorithm>

namespace ZKDaemon {

DeviceOwners::Reservation DeviceOwners::reserve(const std::string& image, uid_t user, std::size_t limit) {
    return owners_.withLock([&](auto& owners) {
        if (owners.contains(image)) {
            return Reservation::imageInUse;
        }
        // Counting and inserting happen under one lock, so concurrent activations cannot both take
        // a user's last place: with a limit of 16 and 15 held, the first gets it and the second
        // counts 16 and is turned away.
        const auto held = static_cast<std::size_t>(
            std::count_if(owners.begin(), owners.end(), [&](const auto& entry) { return entry.second.user == user; }));
        if (held >= limit) {
            return Reservation::limitReached;
        }
        owners.emplace(image, Owner {user, false});
        return Reservation::reserved;
    });
}

void DeviceOwners::activate(const std::string& image) {
    owners_.withLock([&](auto& owners) {
        if (const auto found = owners.find(image); found != owners.end()) {
            found->second.active = true;
        }
    });
}

void DeviceOwners::remove(const std::string& image) {
    owners_.withLock([&](auto& owners) { owners.erase(image); });
}

std::optional<DeviceOwners::Owner> DeviceOwners::owner(const std::string& image) const {
    return owners_.withLock([&](const auto& owners) -> std::optional<Owner> {
        const auto found = owners.find(image);
        return found == owners.end() ? std::nullopt : std::optional<Owner>(found->second);
    });
}

bool DeviceOwners::mayDeactivate(const std::string& image, uid_t user) const {
    const std::optional<Owner> found = owner(image);
    if (!found) {
        return user == 0;
    }
    // The active test comes first and binds root too, so a pending entry refuses every user.
    return found->active && (user == 0 || found->user == user);
}

}  // namespace ZKDaemon
