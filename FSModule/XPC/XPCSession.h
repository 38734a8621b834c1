#pragma once
// `ZKXPC::XPCSession`: the library's thin client around one XPC connection
// (not the platform's `XPC::XPCSession`). It opens a connection to an XPC
// service or a Mach service, sends messages one way or with a reply, and can
// bound the wait for a reply by a deadline.
//
// The session interprets no reply: XPC error objects (interrupted, invalid,
// ...) come back from the reply forms as ordinary reply objects. Connection
// events are dropped. Any number of sends may be outstanding at once, from
// any thread or task. Releasing the last reference cancels the connection.
//
// A connection to a named service stays usable across the service's
// restarts in the system this library was made for. Here a connection ends
// when its peer goes away or cancels it (as every server of this library
// does after each request); the session then opens a new connection to the
// same service for its next send, so that it stays open until `cancel()` or
// its release. Requests still outstanding on the old connection have
// already received its interrupted or invalid error.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "FSModule/Foundation/Extensions/XPC/SendWithDeadline.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC {

class XPCSession {
public:
    /// Returns an object to stand for the reply, or throws.
    using OnTimeout = std::function<XPC::Object()>;

    /// A session with the XPC service `name` of the application bundle.
    static std::shared_ptr<XPCSession> xpcService(std::string_view name);
    /// A session with the Mach service `name` (not privileged).
    static std::shared_ptr<XPCSession> machService(std::string_view name);

    enum class Service { xpcService, machService };

    /// Opens a connection to the service `name` of kind `service`, with an
    /// event handler that ignores every event, and resumes it.
    XPCSession(Service service, std::string name);
    XPCSession(const XPCSession&) = delete;
    XPCSession& operator=(const XPCSession&) = delete;
    /// Cancels the connection.
    ~XPCSession();

    /// The connection the next send goes out on.
    std::shared_ptr<XPC::Connection> connection();

    /// Cancels the connection for good; outstanding reply waits get the
    /// invalid error, and later sends fail the same way.
    void cancel();

    /// Sends `message` one way; nothing is awaited.
    void send(const XPC::Object& message);

    /// Sends `message` and returns exactly what the platform hands to the
    /// reply handler: the reply dictionary or an XPC error object. No
    /// deadline; the wait does not end when the calling task is cancelled.
    /// Suspends until the reply; resumes on the caller's executor.
    Concurrency::Task<XPC::Object> sendWithReply(XPC::Object message);

    /// Sends `message` and waits for its reply until `deadline` (a point of
    /// the dispatch uptime clock). At the deadline, or when the waiting task
    /// is cancelled, returns what `onTimeout` returns or throws what it
    /// throws; without `onTimeout` throws CancellationError. The request
    /// stays outstanding: a reply that comes later is dropped. The connection
    /// is not cancelled.
    Concurrency::Task<XPC::Object> send(XPC::Object message, Concurrency::DispatchTime deadline,
                                        OnTimeout onTimeout = {});

    /// The same with an instant of `clock` and an optional tolerance.
    template <class Clock>
    Concurrency::Task<XPC::Object> send(XPC::Object message, typename Clock::Instant deadline,
                                        std::optional<Concurrency::Duration> tolerance, Clock clock,
                                        OnTimeout onTimeout = {}) {
        return ZKFoundation::sendWithDeadline<XPC::Object>(sender(std::move(message)), std::move(onTimeout), deadline,
                                                           tolerance, clock);
    }

private:
    /// Sends `message` with the reply handler it is given, on the connection
    /// of the moment; holds the connection, not the session, while the reply
    /// is awaited.
    std::function<void(ZKFoundation::ReplyResolver<XPC::Object, ZKFoundation::Never>)> sender(XPC::Object message);

    std::shared_ptr<XPC::Connection> open() const;

    const Service service_;
    const std::string name_;
    std::mutex mutex_;
    std::shared_ptr<XPC::Connection> connection_;
    bool cancelled_ = false;
};

}  // namespace ZKXPC
