#pragma once
// Which user each of the daemon's devices belongs to: the effective user of
// the peer that activated it. Keyed by the device's image file, which an
// activation names before it has a device and which a deactivation finds
// behind the device's name.
//
// An entry is made when an activation starts (so a deactivation that finds the
// image of an activation still under way leaves it alone), marked active when
// the activation has succeeded and removed when the activation fails or the
// device is deactivated. The table lives only as long as the daemon: devices
// left attached by an earlier run have no entry, and only root may deactivate
// those.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "FSModule/Foundation/Concurrency/Protected.h"

namespace ZKDaemon {

class DeviceOwners {
public:
    struct Owner {
        uid_t user = 0;
        bool active = false;  ///< the activation has succeeded
        bool operator==(const Owner&) const = default;
    };

    enum class Reservation {
        reserved,      ///< the entry was made for the user
        imageInUse,    ///< the image already has an entry (an activation of the same volume)
        limitReached,  ///< the user already has `limit` entries
    };

    /// Makes an entry for `image`, not yet active, owned by `user`, unless the
    /// image has one or the user already has `limit` (active or not). Any
    /// thread.
    Reservation reserve(const std::string& image, uid_t user, std::size_t limit);

    /// Marks the entry of `image` active.
    void activate(const std::string& image);

    /// Removes the entry of `image`, if any.
    void remove(const std::string& image);

    /// The entry of `image`, if any.
    std::optional<Owner> owner(const std::string& image) const;

    /// Whether `user` may deactivate the device of `image`: root may when the
    /// device is active or has no entry (left by an earlier run); any other
    /// user only when it activated the device and the activation has succeeded.
    bool mayDeactivate(const std::string& image, uid_t user) const;

private:
    mutable ZKFoundation::Protected<std::map<std::string, Owner>> owners_ {{}};
};

}  // namespace ZKDaemon
