#pragma once
// Route declarations of the route protocol.
//
// A route is declared once, as an `XPCRoute<Message, Reply, Failure>` value
// holding its name on the wire. Each of the three kinds is one of:
//   - a JSON-codable value type (JSONCoder.h), crossing the wire as JSON text
//     inside XPC data;
//   - `XPC::Object`, crossing the wire as the object itself;
//   - `void`, nothing (message and reply only);
//   - `Never`, the handler cannot fail (failure only).
// Only these eleven shapes make a route:
//
//   row  message      reply        failure
//    1   XPC object   XPC object   Never
//    2   XPC object   void         Never
//    3   void         XPC object   Never
//    4   codable M    codable R    codable F
//    5   codable M    codable R    Never
//    6   codable M    void         codable F
//    7   codable M    void         Never
//    8   void         codable R    codable F
//    9   void         codable R    Never
//   10   void         void         codable F
//   11   void         void         Never
//
// Rows 2, 7 and 11 get no reply: clients send them one way.
//
// Wire: the request is a dictionary with "route" (XPC data: the JSON string
// of the identifier, e.g. the nine bytes "install" in double quotes) and,
// for routes that carry one, "message". A reply holds "message" (the success
// value) or "error" (the failure value as JSON), or neither.

#include <functional>
#include <string>
#include <type_traits>

#include "FSModule/XPC/Serialization/JSONCoder.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC {

/// The failure kind of a route whose handler cannot fail.
using Never = Concurrency::Never;

namespace detail {

template <class T>
inline constexpr bool isObjectKind = std::is_same_v<T, XPC::Object>;
template <class T>
inline constexpr bool isNeverKind = std::is_same_v<T, Never>;

/// A message or reply kind of rows 4 to 11.
template <class T>
concept ValueKind = std::is_void_v<T> || JSONCodable<T>;
/// A failure kind of rows 4 to 11: a codable error type, or Never.
template <class T>
concept FailureKind = isNeverKind<T> || (std::is_class_v<T> && JSONCodable<T>);

/// The route gets a reply (every row but 2, 7 and 11).
template <class Reply, class Failure>
inline constexpr bool expectsReply = !(std::is_void_v<Reply> && isNeverKind<Failure>);

/// The two parts a reply may carry; "no object" where a part is absent.
struct ReplyParts {
    XPC::Object message;
    XPC::Object error;
};

}  // namespace detail

/// One of the eleven route shapes of the table above.
template <class Message, class Reply, class Failure>
concept RouteShape =
    (detail::isNeverKind<Failure> && ((detail::isObjectKind<Message> &&
                                       (detail::isObjectKind<Reply> || std::is_void_v<Reply>)) ||
                                      (std::is_void_v<Message> && detail::isObjectKind<Reply>))) ||
    (detail::ValueKind<Message> && detail::ValueKind<Reply> && detail::FailureKind<Failure>);

template <class Message, class Reply, class Failure = Never>
    requires RouteShape<Message, Reply, Failure>
struct XPCRoute {
    using MessageKind = Message;
    using ReplyKind = Reply;
    using FailureKind = Failure;

    explicit XPCRoute(std::string identifier) : identifier(std::move(identifier)) {}

    /// The route's name on the wire.
    std::string identifier;
};

/// The typed handler of a route: takes the message (nothing for routes
/// without one) and returns the reply value; a failure of the route's failure
/// kind is thrown.
namespace detail {
template <class Message, class Reply>
struct RouteHandlerOf {
    using Type = std::function<Concurrency::Task<Reply>(Message)>;
};
template <class Reply>
struct RouteHandlerOf<void, Reply> {
    using Type = std::function<Concurrency::Task<Reply>()>;
};
}  // namespace detail

template <class Message, class Reply>
using RouteHandler = typename detail::RouteHandlerOf<Message, Reply>::Type;

/// The typed result of a call: a reply value (`Concurrency::Void` for routes
/// without one) or a failure value; never-failing routes always hold a reply.
template <class Reply, class Failure>
using RouteResult = Concurrency::Result<Reply, Failure>;

/// Where programs declare their routes (the installer adds `Install`).
namespace XPCProtocol {
namespace Version {}
}  // namespace XPCProtocol

}  // namespace ZKXPC
