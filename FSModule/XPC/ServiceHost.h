#pragma once
// `ServiceHost`: how a program hosts its XPC service, shared by the operation
// server (XPCLegacyServer.h) and the route server (XPCServer.h).
//
// A server's `run()` hands the host the start routine its factory chose (one
// of the three below) and the set-up of a peer connection, which holds a copy
// of the server's handler table. `ServiceHost::run`
//   - stops the process unless it is called on the main thread, once per
//     process, whichever server calls it (a fatal stop otherwise);
//   - publishes the set-up for the process, so that registrations made after
//     `run()` have no effect;
//   - enters the start routine for good: it hands each accepted peer
//     connection to the published set-up before activating it (nothing is
//     installed on a connection accepted before publication). Should the
//     routine return, the process exits with status 0.
//
// Each dispatched request runs in a task of its own inside a transaction
// (`XPC::transaction*`); when the task ends, the transaction closes and the
// request's connection is cancelled (`dispatch`).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Concurrency/Task.h"
#include "Platform/Logging/Logger.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC::ServiceHost {

/// Sets up one accepted peer connection, before its activation.
using SetUp = std::function<void(const std::shared_ptr<XPC::Connection>&)>;
/// What `run` enters for good.
using StartRoutine = std::function<void()>;
/// Handles one event of a peer connection.
using EventHandler = std::function<void(const std::shared_ptr<XPC::Connection>&, const XPC::Object& event)>;

/// Runs the program as an XPC service (`XPC::main`), setting up and resuming
/// each peer connection.
StartRoutine xpcService();
/// Listens under the program's bundle identifier ("CFBundleIdentifier" of its
/// information property list; a fatal stop without one) as `machService`
/// does.
StartRoutine bundleService(std::string peerCodeSigningRequirements, const Logging::Logger& logger);
/// Listens on the Mach service `machService` (see `listen`), then parks the
/// main thread.
StartRoutine machService(std::string machService, std::string peerCodeSigningRequirements,
                         const Logging::Logger& logger);

/// Checks the thread and that no server ran before, publishes `setUp` for the
/// process and enters `start`; never returns.
[[noreturn]] void run(const StartRoutine& start, SetUp setUp);

/// `run` for a server whose peer set-up is `install(connection, table)`, the
/// table a copy of `handlers` made now.
template <class Handlers, class Install>
[[noreturn]] void run(const StartRoutine& start, const Handlers& handlers, Install install) {
    auto table = std::make_shared<const Handlers>(handlers);
    run(start, [table, install](const std::shared_ptr<XPC::Connection>& connection) { install(connection, table); });
}

/// Installs `handler` as the event handler of the peer `connection` (before
/// its activation). The handler holds the connection until it ends.
void installDispatch(const std::shared_ptr<XPC::Connection>& connection, EventHandler handler);

/// The same for a handler that takes the server's table: `handle(connection,
/// table, event)`; the event handler holds the table too.
template <class Table, class Handle>
void installDispatch(const std::shared_ptr<XPC::Connection>& connection, std::shared_ptr<const Table> table,
                     Handle handle) {
    installDispatch(connection, [table = std::move(table), handle](const std::shared_ptr<XPC::Connection>& peer,
                                                                   const XPC::Object& event) {
        handle(peer, table, event);
    });
}

/// Opens a transaction and starts `request` in a task of its own. When that
/// task has ended (an error escaping it is dropped: the server logs what it
/// must beforehand), `request` is released, the transaction closes and
/// `connection` is cancelled.
void dispatch(std::shared_ptr<XPC::Connection> connection, std::function<Concurrency::Task<void>()> request);

/// A listener bound to `machService`, admitting peers that meet
/// `peerCodeSigningRequirements` (a requirement the platform rejects is
/// logged on `logger`, then a fatal stop), each new peer handed to `setUp` and
/// then activated; other listener events are ignored. Returned active.
std::shared_ptr<XPC::Connection> listen(std::string_view machService, std::string_view peerCodeSigningRequirements,
                                        SetUp setUp, const Logging::Logger& logger);

/// The answer to a "version" request: logs "Received 'version' request" on
/// `logger` and returns this program's "CFBundleVersion" as a number; nothing
/// (logged as "Failed to read CFBundleVersion") when it is missing or not one.
std::optional<std::int64_t> version(const Logging::Logger& logger);

/// "CFBundleVersion" as a number: an optional single leading sign, then at
/// least one ASCII digit and nothing else, within the int64 range.
std::optional<std::int64_t> parseBundleVersion(std::string_view text);

}  // namespace ZKXPC::ServiceHost
