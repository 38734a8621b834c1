#pragma once
// `Service`: the module's client of the product's two launch services, the
// broker and the device daemon. One request of the operation protocol per
// call: a session of its own to the service, one dictionary naming the
// operation under "Operation", at most 10 seconds of waiting for the reply
// (less for a service made with a shorter bound), and the session cancelled
// ("done") on every path.

#include <functional>
#include <string>
#include <string_view>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCDictionary.h"

namespace ZKFSModule {

class Service {
public:
    /// Fills in the request's arguments; may throw.
    using Initializer = std::function<void(XPC::XPCDictionary& request)>;

    /// How long a call waits for its reply, unless the service is made with
    /// another bound.
    static constexpr Concurrency::Duration replyTimeout = std::chrono::seconds(10);

    /// The broker, "4RWN7XQ2PL.com.orvane.vornex.app.launchservice.broker.xpc".
    static const Service& broker();
    /// The device daemon, "4RWN7XQ2PL.com.orvane.vornex.app.launchservice.daemon.xpc".
    static const Service& daemon();

    /// Calls to `machService` that wait at most `timeout` for their reply.
    explicit Service(std::string machService, Concurrency::Duration timeout = replyTimeout)
        : machService_(std::move(machService)), timeout_(timeout) {}

    /// The Mach service name the calls go to.
    const std::string& machService() const { return machService_; }
    /// How long a call waits for its reply.
    Concurrency::Duration timeout() const { return timeout_; }

    /// Sends the request that `initializer` fills in, with "Operation" set to
    /// `operation` afterwards (replacing one the initializer wrote), and
    /// returns the reply dictionary as received.
    ///
    /// Throws what opening the session throws; what the initializer throws
    /// (nothing is sent then); the connection error of the reply; and
    /// CancellationError when no reply came within `timeout()` or the
    /// calling task was cancelled. A reply that comes later is dropped.
    ///
    /// Suspends (never blocks) until the reply or the deadline. The returned
    /// task holds what it needs: the Service may go before it runs.
    Concurrency::Task<XPC::XPCDictionary> process(std::string operation, Initializer initializer) const;

private:
    std::string machService_;
    Concurrency::Duration timeout_;
};

}  // namespace ZKFSModule
