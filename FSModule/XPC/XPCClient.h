#pragma once
// `XPCClient`: the client side of the route protocol (XPCRoute.h). For a
// route it builds the request, sends it over its `XPCSession` and turns the
// reply into a typed result: a reply value, or a failure value of the
// route's failure kind. The route's own failures arrive inside the result;
// the call itself fails (throws) when the request cannot be encoded, when a
// deadline passes (CancellationError), when an XPC error comes in place of
// the reply (`ConnectionError`), when the reply is neither a dictionary nor
// an XPC error (`ProtocolError::unexpectedType`), when a required part is
// missing (`ProtocolError::missingMessagePart`) or does not decode. Nothing
// is retried and the connection stays open on every path.
//
// Forms of `send`, for a route of each shape:
//   send(route, message) / send(route)          every route; rows 2, 7 and
//                                               11 send one way and return
//                                               at once, the others suspend
//                                               until the reply
//   send(route, [message,] deadline)            routes with a reply; the
//                                               deadline on the dispatch clock
//   send(route, [message,] instant, tolerance, clock)
//                                               routes with a reply; any clock
// The message argument is there exactly when the route carries a message.
//
// Reading the reply (after an XPC error or a non-dictionary has failed the
// call):
//   XPC object reply (rows 1, 3): "message" is the reply; required.
//   codable reply and failure (4, 8): "error" present gives the failure,
//     whatever "message" holds; else "message" gives the reply; else
//     missingMessagePart.
//   codable reply, never failing (5, 9): "message" required.
//   no reply, codable failure (6, 10): no "error" gives an empty reply,
//     else the failure.
//
// A client may be used from any task; concurrent sends share its one
// connection and each waits for its own reply. Releasing the client cancels
// the session's connection; a send still waiting then fails with
// `ConnectionError::invalidConnection`. Servers of this library end each
// connection after its first request, so a send made before that end has
// reached the client (concurrently, or right after a reply) may fail with
// `ConnectionError::interruptedConnection`: use a client per request with
// them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "FSModule/XPC/Serialization/JSONCoder.h"
#include "FSModule/XPC/XPCError.h"
#include "FSModule/XPC/XPCRoute.h"
#include "FSModule/XPC/XPCSession.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC {

namespace detail {

/// The parts of a reply dictionary. An XPC error object throws its
/// `ConnectionError` (an unknown one is logged as "Unknown XPC error
/// condition"); anything else throws `ProtocolError::unexpectedType`.
ReplyParts unpackReply(const XPC::Object& reply);

/// The typed result of `reply` for a route with a reply (see XPCClient.h).
template <class Reply, class Failure>
RouteResult<Reply, Failure> readReply(const JSONDecoder& decoder, const XPC::Object& reply) {
    using Result = RouteResult<Reply, Failure>;
    const ReplyParts parts = unpackReply(reply);
    if constexpr (isObjectKind<Reply>) {
        if (!parts.message) {
            throw ProtocolError(ProtocolError::missingMessagePart);
        }
        return Result::success(parts.message);
    } else if constexpr (std::is_void_v<Reply>) {
        if (!parts.error) {
            return Result::success();
        }
        return Result::failure(decoder.template decode<Failure>(parts.error));
    } else if constexpr (isNeverKind<Failure>) {
        if (!parts.message) {
            throw ProtocolError(ProtocolError::missingMessagePart);
        }
        return Result::success(decoder.template decode<Reply>(parts.message));
    } else {
        if (parts.error) {
            return Result::failure(decoder.template decode<Failure>(parts.error));
        }
        if (!parts.message) {
            throw ProtocolError(ProtocolError::missingMessagePart);
        }
        return Result::success(decoder.template decode<Reply>(parts.message));
    }
}

/// What `send(route, ...)` returns for a route: nothing for one-way routes,
/// else a task of the typed result.
template <class Reply, class Failure>
using SendOutcome = std::conditional_t<expectsReply<Reply, Failure>,
                                       Concurrency::Task<RouteResult<Reply, Failure>>, void>;

}  // namespace detail

class XPCClient {
public:
    /// A client of the XPC service `name`.
    static std::shared_ptr<XPCClient> xpcService(std::string_view name);
    /// A client of the Mach service `name`.
    static std::shared_ptr<XPCClient> machService(std::string_view name);

    explicit XPCClient(std::shared_ptr<XPCSession> session) : session_(std::move(session)) {}
    XPCClient(const XPCClient&) = delete;
    XPCClient& operator=(const XPCClient&) = delete;
    /// Cancels the session's connection.
    ~XPCClient() { session_->cancel(); }

    const std::shared_ptr<XPCSession>& session() const { return session_; }

    template <class Message, class Reply, class Failure>
        requires(!std::is_void_v<Message>)
    detail::SendOutcome<Reply, Failure> send(const XPCRoute<Message, Reply, Failure>& route,
                                             std::type_identity_t<Message> message) {
        if constexpr (detail::expectsReply<Reply, Failure>) {
            return exchange<Reply, Failure>(session_, encoder_, decoder_, route.identifier, std::move(message),
                                            Plain{});
        } else {
            session_->send(encode(route.identifier, message));
        }
    }

    template <class Message, class Reply, class Failure>
        requires std::is_void_v<Message>
    detail::SendOutcome<Reply, Failure> send(const XPCRoute<Message, Reply, Failure>& route) {
        if constexpr (detail::expectsReply<Reply, Failure>) {
            return exchange<Reply, Failure>(session_, encoder_, decoder_, route.identifier, Concurrency::Void{},
                                            Plain{});
        } else {
            session_->send(encode(route.identifier, Concurrency::Void{}));
        }
    }

    template <class Message, class Reply, class Failure>
        requires(!std::is_void_v<Message> && detail::expectsReply<Reply, Failure>)
    Concurrency::Task<RouteResult<Reply, Failure>> send(const XPCRoute<Message, Reply, Failure>& route,
                                                         std::type_identity_t<Message> message,
                                                         Concurrency::DispatchTime deadline) {
        return exchange<Reply, Failure>(session_, encoder_, decoder_, route.identifier, std::move(message),
                                        DispatchDeadline{deadline});
    }

    template <class Message, class Reply, class Failure>
        requires(std::is_void_v<Message> && detail::expectsReply<Reply, Failure>)
    Concurrency::Task<RouteResult<Reply, Failure>> send(const XPCRoute<Message, Reply, Failure>& route,
                                                         Concurrency::DispatchTime deadline) {
        return exchange<Reply, Failure>(session_, encoder_, decoder_, route.identifier, Concurrency::Void{},
                                        DispatchDeadline{deadline});
    }

    template <class Message, class Reply, class Failure, class Clock>
        requires(!std::is_void_v<Message> && detail::expectsReply<Reply, Failure>)
    Concurrency::Task<RouteResult<Reply, Failure>> send(const XPCRoute<Message, Reply, Failure>& route,
                                                         std::type_identity_t<Message> message,
                                                         typename Clock::Instant deadline,
                                                         std::optional<Concurrency::Duration> tolerance, Clock clock) {
        return exchange<Reply, Failure>(session_, encoder_, decoder_, route.identifier, std::move(message),
                                        ClockDeadline<Clock>{deadline, tolerance, clock});
    }

    template <class Message, class Reply, class Failure, class Clock>
        requires(std::is_void_v<Message> && detail::expectsReply<Reply, Failure>)
    Concurrency::Task<RouteResult<Reply, Failure>> send(const XPCRoute<Message, Reply, Failure>& route,
                                                         typename Clock::Instant deadline,
                                                         std::optional<Concurrency::Duration> tolerance, Clock clock) {
        return exchange<Reply, Failure>(session_, encoder_, decoder_, route.identifier, Concurrency::Void{},
                                        ClockDeadline<Clock>{deadline, tolerance, clock});
    }

private:
    // How the request waits for its reply.
    struct Plain {};
    struct DispatchDeadline {
        Concurrency::DispatchTime deadline;
    };
    template <class Clock>
    struct ClockDeadline {
        typename Clock::Instant deadline;
        std::optional<Concurrency::Duration> tolerance;
        Clock clock;
    };

    /// The request dictionary: "route", and "message" unless `message` is
    /// Void (an XPC object goes in unchanged).
    template <class Message>
    XPC::Object encode(const std::string& identifier, const Message& message) const {
        return encodeRequest(encoder_, identifier, message);
    }

    template <class Message>
    static XPC::Object encodeRequest(const JSONEncoder& encoder, const std::string& identifier,
                                     const Message& message) {
        XPC::Object route = encoder.encode(identifier);
        XPC::Object part;
        if constexpr (detail::isObjectKind<Message>) {
            part = message;
        } else if constexpr (!std::is_same_v<Message, Concurrency::Void>) {
            part = encoder.encode(message);
        }
        XPC::Object request = XPC::Object::dictionary();
        request.set("route", std::move(route));
        if (part) {
            request.set("message", std::move(part));
        }
        return request;
    }

    /// Encodes, sends as `way` says, and reads the reply. Holds the session,
    /// not the client, while it waits.
    template <class Reply, class Failure, class Message, class Way>
    static Concurrency::Task<RouteResult<Reply, Failure>> exchange(std::shared_ptr<XPCSession> session,
                                                                   JSONEncoder encoder, JSONDecoder decoder,
                                                                   std::string identifier, Message message, Way way) {
        XPC::Object request = encodeRequest(encoder, identifier, message);
        XPC::Object reply;
        if constexpr (std::is_same_v<Way, Plain>) {
            reply = co_await session->sendWithReply(std::move(request));
        } else if constexpr (std::is_same_v<Way, DispatchDeadline>) {
            reply = co_await session->send(std::move(request), way.deadline);
        } else {
            reply = co_await session->send(std::move(request), way.deadline, way.tolerance, way.clock);
        }
        co_return detail::readReply<Reply, Failure>(decoder, reply);
    }

    std::shared_ptr<XPCSession> session_;
    JSONEncoder encoder_;
    JSONDecoder decoder_;
};

}  // namespace ZKXPC
