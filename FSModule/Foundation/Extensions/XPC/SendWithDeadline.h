#pragma once
// A request sent with a reply handler whose reply is awaited until a
// deadline: `sendWithDeadline` for any sender, and `send` on the platform's
// XPC session.

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCDictionary.h"
#include "Platform/XPC/XPCSession.h"

namespace ZKFoundation {

/// The reply handler that resolves `promise`: with the reply, or with the
/// error of a reply that is a variant of the value and an error.
template <class T, class E>
struct ReplyResolver {
    typename AsyncFuture<T, E>::Promise promise;

    void operator()(T reply) const { promise.resolveReturning(std::move(reply)); }
    void operator()(std::variant<T, E> reply) const
        requires(!std::is_same_v<E, Never>)
    {
        if (auto* value = std::get_if<T>(&reply)) {
            promise.resolveReturning(std::move(*value));
        } else {
            promise.resolveThrowing(std::get<E>(std::move(reply)));
        }
    }
};

/// Sends a request and returns its reply, or throws the reply's error `E`.
///
/// `send(replyHandler)` sends the request with `replyHandler`, which takes
/// the reply (`T`, or `std::variant<T, E>`); it runs when the returned task
/// is first awaited. `deadline...` is what `AsyncFuture::get` takes: a point
/// of the uptime clock, or an instant of a clock, an optional tolerance and
/// the clock. When the deadline passes first, or the waiting task is
/// cancelled, returns what `onTimeout` returns or throws what it throws;
/// without `onTimeout` throws CancellationError. With no deadline at all the
/// wait has no limit and does not end when the task is cancelled. A reply
/// that comes after the wait ended is kept by the abandoned future and never
/// taken. Nothing is retried or cancelled: that is the caller's business.
///
/// Suspends until the reply, the deadline or the cancellation; resumes on the
/// caller's executor.
template <class T, class E = Never, class Send, class... Deadline>
    requires std::invocable<Send&, ReplyResolver<T, E>>
Concurrency::Task<T> sendWithDeadline(Send send, typename AsyncFuture<T, E>::OnTimeout onTimeout,
                                      Deadline... deadline) {
    auto made = AsyncFuture<T, E>::makeFuture();
    send(ReplyResolver<T, E>{made.promise});
    if constexpr (sizeof...(Deadline) == 0) {
        co_return co_await made.future->value();
    } else {
        co_return co_await made.future->get(deadline..., std::move(onTimeout));
    }
}

/// Sends `message` on `session` and returns the reply dictionary.
///
/// Throws the connection error of the reply (`XPC::XPCRichError`). The wait
/// ends as `sendWithDeadline` says, at `deadline` (an instant of `clock`, with
/// an optional `tolerance`). The session must outlive the call.
template <class Clock>
Concurrency::Task<XPC::XPCDictionary> send(const XPC::XPCSession& session, XPC::XPCDictionary message,
                                           typename Clock::Instant deadline,
                                           std::optional<Concurrency::Duration> tolerance, Clock clock,
                                           std::function<XPC::XPCDictionary()> onTimeout = {}) {
    return sendWithDeadline<XPC::XPCDictionary, XPC::XPCRichError>(
        [&session, message = std::move(message)](ReplyResolver<XPC::XPCDictionary, XPC::XPCRichError> reply) {
            session.send(message, std::move(reply));
        },
        std::move(onTimeout), deadline, tolerance, clock);
}

}  // namespace ZKFoundation
