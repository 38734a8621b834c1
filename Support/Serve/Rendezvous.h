#pragma once
// The FUSE side's part in mounting a volume, over XPC: a device from the
// daemon ("device-activate"), the module's endpoint from the broker
// ("volume-discover"), the FUSE socket from the module ({"Options",
// "ChannelType"} answered with {"FileHandle"}), and the device given back
// ("device-deactivate").
//
// Every call waits with a deadline; each connection carries one request and
// is cancelled after it. Failures come back as text for the user.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Object.h"

namespace Serve {

/// How long a service may take to answer (the broker waits as long for the
/// other party of a rendezvous).
inline constexpr std::chrono::milliseconds kServicePatience{15'000};

/// Sends `request` on `connection` (activated here, cancelled after the
/// reply) and returns the reply, the error object that ended the connection,
/// or no object when nothing came within `patience`.
XPC::Object call(const std::shared_ptr<XPC::Connection>& connection, const XPC::Object& request,
                 std::chrono::milliseconds patience = kServicePatience);

/// "device-activate" for `volume`: the device's BSD name ("loop3"), or nothing
/// with `why` set.
std::optional<std::string> activateDevice(const Foundation::UUID& volume, std::string& why);

/// "device-deactivate" of `name`, one way. The daemon admits a message only
/// while its sender still holds the connection, so the connection is kept
/// until the daemon has ended it (at most `patience`).
void deactivateDevice(const std::string& name, std::chrono::milliseconds patience = kServicePatience);

/// What "volume-discover" came to.
struct Discovery {
    enum class Kind { found, refused, ended, lost } kind;
    XPC::Object endpoint;  // found
};
/// "volume-discover" for `volume` at the broker: the module's endpoint when
/// found; refused for a reply without "Success" true; ended when the
/// connection ended without a reply (the broker went away or turned us down);
/// lost when no reply came in time.
Discovery discoverVolume(const Foundation::UUID& volume);

/// The channel request: "Options" (when `options` is given) and "ChannelType".
XPC::Object channelRequest(const std::optional<std::vector<std::string>>& options,
                           const std::string& channelType = "Socket");

/// Sends `request` to the module's `endpoint`: the FUSE socket of its
/// "FileHandle" reply (owned by the caller), or -1 with `why` set.
int requestChannel(const XPC::Object& endpoint, const XPC::Object& request, std::string& why);

}  // namespace Serve
