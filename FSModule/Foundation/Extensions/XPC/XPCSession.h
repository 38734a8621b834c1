#pragma once
// A request/reply send on an XPC session that waits for the reply only until
// a deadline.

#include <functional>
#include <optional>
#include <variant>

#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/XPCDictionary.h"
#include "Platform/XPC/XPCSession.h"

namespace ZKFoundation {

/// Sends `message` on `session` and returns the reply dictionary.
///
/// Throws the connection error of the reply (`XPC::XPCRichError`). When
/// `deadline` (an instant of `clock`, with an optional `tolerance`) passes
/// first, or the waiting task is cancelled, returns what `onTimeout` returns or
/// throws what it throws; without `onTimeout` throws CancellationError. A reply
/// that comes later is kept by the abandoned future and never taken. Does not
/// retry and does not cancel the session: that is the caller's business. The
/// session must outlive the call.
///
/// Suspends until the reply, the deadline or the cancellation; resumes on the
/// caller's executor.
template <class Clock>
Concurrency::Task<XPC::XPCDictionary> send(const XPC::XPCSession& session, XPC::XPCDictionary message,
                                           typename Clock::Instant deadline,
                                           std::optional<Concurrency::Duration> tolerance, Clock clock,
                                           std::function<XPC::XPCDictionary()> onTimeout = {}) {
    using Future = AsyncFuture<XPC::XPCDictionary, XPC::XPCRichError>;
    auto pair = Future::makeFuture();
    const auto promise = pair.promise;
    session.send(message, [promise](std::variant<XPC::XPCDictionary, XPC::XPCRichError> reply) {
        if (auto* dictionary = std::get_if<XPC::XPCDictionary>(&reply)) {
            promise.resolveReturning(std::move(*dictionary));
        } else {
            promise.resolveThrowing(std::get<XPC::XPCRichError>(reply));
        }
    });
    co_return co_await pair.future->get(deadline, tolerance, clock, std::move(onTimeout));
}

}  // namespace ZKFoundation
