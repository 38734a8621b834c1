#pragma once
// `XPCServer`: the server side of the route protocol (XPCRoute.h). A program
// registers one typed handler per route, then hands its main thread to the
// server for good with `run()`.
//
// Each request arrives as a dictionary and runs in a task of its own inside
// a transaction (`XPC::transaction*`), with a fresh `Context` (the handler
// table and the request's own coders) bound to the task as `context`. The
// connection that carried it is cancelled when that task ends, whatever the
// outcome. Requests run concurrently on the task pool; handlers protect
// shared state themselves. Every failure is logged on `Logger::xpc()` and
// ends the request without a reply:
//
//   no "route"                        "No route specified in message"
//   "route" not a JSON string in data "Failed to decode route: %@"
//   no handler for the route          "No handler registered for route: %s"
//   handler or its coding failed      "Failed to handle message for route %s: %@"
//     (also ProtocolError::missingMessagePart for a missing "message")
//   reply route sent without a reply  "Failed to create reply"
//
// XPC errors delivered on a peer connection are logged at info level
// ("Connection interrupted", "Connection invalid", "Connection termination
// imminent", "Peer code signing requirement not satisfied", "Unknown XPC
// error condition") and otherwise ignored.
//
// Registration happens on the main thread, before `run()`: `run()` publishes
// a copy of the table for the process (ServiceHost.h: on the main thread, once
// per process) and later registrations have no effect.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/XPC/Serialization/JSONCoder.h"
#include "FSModule/XPC/ServiceHost.h"
#include "FSModule/XPC/XPCError.h"
#include "FSModule/XPC/XPCRoute.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskLocal.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC {

class XPCServer {
public:
    /// A stored handler: takes the request's "message" (no object when the
    /// request has none) and returns the reply's parts, or nothing when no
    /// reply is to be sent; throws when the request fails.
    using StoredHandler = std::function<Concurrency::Task<std::optional<detail::ReplyParts>>(XPC::Object message)>;
    /// Route identifier to stored handler.
    using Handlers = std::map<std::string, StoredHandler, std::less<>>;
    /// What `run()` enters for good.
    using StartRoutine = ServiceHost::StartRoutine;

    /// What one request's task can reach: the table, the peer that sent the
    /// request, and coders made on first use. Only the request's own task
    /// uses it.
    class Context {
    public:
        explicit Context(std::shared_ptr<const Handlers> handlers, CodeSigning::PeerCredentials peer = {})
            : handlers_(std::move(handlers)), peer_(std::move(peer)) {}

        const Handlers& handlers() const { return *handlers_; }
        /// The credentials the request's connection recorded for its peer when
        /// it connected; unknown ones (user and group -1) for a request that
        /// came over no connection.
        const CodeSigning::PeerCredentials& peer() const { return peer_; }
        const JSONEncoder& encoder() {
            if (!encoder_) {
                encoder_.emplace();
            }
            return *encoder_;
        }
        const JSONDecoder& decoder() {
            if (!decoder_) {
                decoder_.emplace();
            }
            return *decoder_;
        }

    private:
        std::shared_ptr<const Handlers> handlers_;
        CodeSigning::PeerCredentials peer_;
        std::optional<JSONEncoder> encoder_;
        std::optional<JSONDecoder> decoder_;
    };

    /// The context of the request the current task is handling; empty
    /// outside a request.
    static const Concurrency::TaskLocal<std::shared_ptr<Context>> context;

    /// A server whose `run()` runs the program as an XPC service
    /// (`XPC::main`), setting up and resuming each peer connection.
    static std::shared_ptr<XPCServer> xpcService();
    /// The same, but listening under the program's bundle identifier with a
    /// listener of its own that admits only peers meeting
    /// `peerCodeSigningRequirements`.
    static std::shared_ptr<XPCServer> xpcService(std::string peerCodeSigningRequirements);
    /// A server whose `run()` listens on the Mach service `machService`,
    /// admitting only peers that meet `peerCodeSigningRequirements` (a
    /// requirement the platform rejects is logged, then a fatal stop).
    static std::shared_ptr<XPCServer> machService(std::string machService, std::string peerCodeSigningRequirements);
    /// `machService`, with the built-in route "version" registered: replies
    /// with this program's "CFBundleVersion" as a JSON integer, or -1 (logged
    /// as "Failed to read CFBundleVersion") when it is missing or not one.
    static std::shared_ptr<XPCServer> launchService(std::string machService, std::string peerCodeSigningRequirements);

    /// A server with an empty table that `run()` starts with `run`, which must
    /// not return (if it does, the process exits with status 0).
    explicit XPCServer(StartRoutine run) : run_(std::move(run)) {}
    XPCServer(const XPCServer&) = delete;
    XPCServer& operator=(const XPCServer&) = delete;
    virtual ~XPCServer() = default;

    virtual const Handlers& handlers() const { return handlers_; }

    /// Registers `handler` for `route`, replacing an earlier registration of
    /// the same identifier. One mechanism for all eleven shapes: the stored
    /// handler takes the message as the route's kind asks (raw, decoded, or
    /// not read), runs the handler, catches a failure of the route's failure
    /// kind, and encodes the success as "message" and the failure as "error".
    template <class Message, class Reply, class Failure>
    void registerRoute(const XPCRoute<Message, Reply, Failure>& route, RouteHandler<Message, Reply> handler) {
        auto shared = std::make_shared<const RouteHandler<Message, Reply>>(std::move(handler));
        auto stored = [shared](XPC::Object message) {
            return invoke<Message, Reply, Failure>(shared, std::move(message));
        };
        handlers_.insert_or_assign(route.identifier, StoredHandler(std::move(stored)));
    }

    /// Publishes the table for the process and enters the start routine;
    /// never returns. Off the main thread, or after a server has run in this
    /// process, a fatal stop.
    [[noreturn]] virtual void run();

private:
    static Context& currentContext() {
        const auto& bound = context.get();
        Base::precondition(bound != nullptr, "Route handled outside a request");
        return *bound;
    }

    /// The request's "message" as the route's message kind.
    template <class Message>
    static Message decode(const XPC::Object& message) {
        if (!message) {
            throw ProtocolError(ProtocolError::missingMessagePart);
        }
        if constexpr (detail::isObjectKind<Message>) {
            return message;
        } else {
            return currentContext().decoder().template decode<Message>(message);
        }
    }

    /// A reply part: XPC objects unchanged, values as JSON.
    template <class Value>
    static XPC::Object encode(const Value& value) {
        if constexpr (detail::isObjectKind<Value>) {
            return value;
        } else {
            return currentContext().encoder().encode(value);
        }
    }

    template <class Message, class Reply, class Failure>
    static Concurrency::Task<std::optional<detail::ReplyParts>> invoke(
        std::shared_ptr<const RouteHandler<Message, Reply>> handler, XPC::Object message) {
        using Outcome = RouteResult<Reply, Failure>;
        std::optional<Outcome> outcome;
        if constexpr (std::is_void_v<Message>) {
            outcome.emplace(co_await ZKFoundation::resultCatching<Failure>([handler] { return (*handler)(); }));
        } else {
            auto run = [handler, value = decode<Message>(message)]() mutable { return (*handler)(std::move(value)); };
            outcome.emplace(co_await ZKFoundation::resultCatching<Failure>(std::move(run)));
        }
        if constexpr (!detail::expectsReply<Reply, Failure>) {
            co_return std::nullopt;
        } else {
            detail::ReplyParts parts;
            if (const auto* success = outcome->successValue()) {
                if constexpr (!std::is_void_v<Reply>) {
                    parts.message = encode(*success);
                } else {
                    (void)success;
                }
            } else {
                if constexpr (!detail::isNeverKind<Failure>) {
                    parts.error = encode(*outcome->failureValue());
                }
            }
            co_return parts;
        }
    }

    Handlers handlers_;
    StartRoutine run_;
};

/// The pieces `run()` is made of, for tests and for programs that serve
/// routes without giving up their main thread.
namespace detail {

/// Installs the route dispatch on the peer `connection` (before its
/// activation). The event handler holds the connection and the table until
/// the connection ends.
void installRouteDispatch(const std::shared_ptr<XPC::Connection>& connection,
                          std::shared_ptr<const XPCServer::Handlers> handlers);

/// Handles one request dictionary with `handlers`, in a fresh context bound
/// to the current task, exactly as a peer connection's task does (without the
/// transaction and the cancellation). Every failure is logged, never thrown.
Concurrency::Task<void> handleRequest(XPC::Object request, std::shared_ptr<const XPCServer::Handlers> handlers);

}  // namespace detail

}  // namespace ZKXPC
