#pragma once
// `ReplyHandler<T>`: how an entry point of the module answers its host. The
// host makes one for each call it makes, naming the operation, with the body
// that takes the outcome: a `Concurrency::Result<T, Error>`, the value (`Void`
// when T is void) or the error as the host sees it (bridged, see Error.h).
//
// Exactly once. The module calls a handler once, from any thread, at any
// time after the entry point was entered (before it returns, or later from a
// task). Copies share one state, so a handler may be copied into the task
// that answers. Two calls, or the last copy going away without a call, is a
// broken invariant: the process stops with a fatal error that names the
// operation, instead of leaving the host's caller waiting for ever or
// answering it twice.
//
// The body runs on the calling thread, once the call has been recorded; it
// is released right after it has run.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/Result.h"
#include "Platform/FSKit/Error.h"

namespace FSKit {

namespace detail {

/// Stops the process: the reply handler of `operation` was called a second time.
[[noreturn]] void replyHandlerCalledTwice(const std::string& operation);
/// Stops the process: the reply handler of `operation` went away unanswered.
[[noreturn]] void replyHandlerDropped(const std::string& operation);
/// Stops the process: a moved-from reply handler was called.
[[noreturn]] void replyHandlerEmpty();

}  // namespace detail

template <class T>
class ReplyHandler {
public:
    /// What the host receives: the value, or the error.
    using Outcome = Concurrency::Result<T, Error>;
    using Value = typename Outcome::Success;
    using Body = std::function<void(Outcome)>;

    /// A handler for one call of `operation` (the host's name for it, shown
    /// when the handler is misused).
    ReplyHandler(std::string operation, Body body)
        : state_(std::make_shared<State>(std::move(operation), std::move(body))) {}

    const std::string& operation() const {
        check();
        return state_->operation;
    }

    /// Replies with `outcome`.
    void operator()(Outcome outcome) const {
        check();
        state_->reply(std::move(outcome));
    }

    /// Replies with the value.
    void succeed(Value value) const { (*this)(Outcome::success(std::move(value))); }
    void succeed() const
        requires std::is_void_v<T>
    {
        (*this)(Outcome::success());
    }

    /// Replies with the error.
    void fail(Error error) const { (*this)(Outcome::failure(std::move(error))); }
    /// Replies with any thrown error, bridged (Error.h). Precondition: not null.
    void fail(const std::exception_ptr& error) const { fail(Error::bridging(error)); }

    /// Replies with the value or the error of `result`, bridged. A result of
    /// `Void` answers a handler of void.
    template <class U>
        requires std::is_same_v<typename Concurrency::Result<U>::Success, Value>
    void complete(const Concurrency::Result<U>& result) const {
        if (const auto error = result.exception()) {
            fail(error);
        } else {
            succeed(*result.successValue());
        }
    }

private:
    struct State {
        State(std::string operation, Body body) : operation(std::move(operation)), body(std::move(body)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        ~State() {
            if (!replied.load(std::memory_order_acquire)) {
                detail::replyHandlerDropped(operation);
            }
        }

        void reply(Outcome outcome) {
            if (replied.exchange(true, std::memory_order_acq_rel)) {
                detail::replyHandlerCalledTwice(operation);
            }
            // Only the one caller that flipped `replied` gets here.
            Body taken = std::move(body);
            taken(std::move(outcome));
        }

        const std::string operation;
        Body body;
        std::atomic<bool> replied{false};
    };

    void check() const {
        if (!state_) [[unlikely]] {
            detail::replyHandlerEmpty();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace FSKit
