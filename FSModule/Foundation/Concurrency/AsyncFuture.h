#pragma once
// A one-shot future with a single consumer. `makeFuture()` hands out the
// future and a promise; the promise resolves it exactly once; one task takes
// the result, either without limit (`value()`, `wait()`: no reaction to
// cancellation) or until a deadline (`get(...)`: the wait also ends when the
// waiting task is cancelled, with `onTimeout`'s outcome or CancellationError).
//
// States: neutral -> resolved -> finished (resolve first),
//         neutral -> waiting -> finished (consumer first),
//         waiting -> neutral (deadline or cancellation of a `get`).
// Resolving twice, a second consumer and a take after `finished` are broken
// invariants (fatal stop with an empty message).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/Foundation/Extensions/Concurrency/Task.h"
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {

using Concurrency::AnyError;
using Concurrency::Never;
using Concurrency::Result;
using Concurrency::Void;

template <class T, class E = AnyError>
class AsyncFuture : public std::enable_shared_from_this<AsyncFuture<T, E>> {
public:
    using Success = Concurrency::detail::Stored<T>;
    using Outcome = Result<T, E>;
    /// `onTimeout` returns a success value or throws any error.
    using OnTimeout = std::function<Success()>;

    /// The resolving side; may be copied and handed to any task.
    class Promise {
    public:
        Promise() = default;
        explicit Promise(std::shared_ptr<AsyncFuture> future) : future_(std::move(future)) {}

        void resolve(Outcome result) const { future_->resolve(std::move(result)); }
        void resolveReturning(Success value) const { resolve(Outcome::success(std::move(value))); }
        template <class Error>
            requires(!std::is_same_v<E, Never>)
        void resolveThrowing(Error error) const {
            resolve(Outcome::template failure<Error>(std::move(error)));
        }
        void resolve() const
            requires std::is_same_v<Success, Void>
        {
            resolve(Outcome::success(Void{}));
        }
        /// `resolve`, except that a consumer already waiting on the global
        /// pool goes on on the calling thread until it next suspends, before
        /// this returns (see `CheckedContinuation::resumeHere`, whose
        /// conditions the caller meets). One that has not begun to wait
        /// finds the result stored, as with `resolve`.
        void resolveHere(Outcome result) const { future_->resolveHere(std::move(result)); }

    private:
        std::shared_ptr<AsyncFuture> future_;
    };

    struct Pair {
        std::shared_ptr<AsyncFuture> future;
        Promise promise;
    };

    static Pair makeFuture() {
        auto future = std::shared_ptr<AsyncFuture>(new AsyncFuture());
        return {future, Promise(future)};
    }

    /// The success value, or throws the failure. Waits without limit and does
    /// not react to cancellation. Suspends only when no result is stored yet.
    Concurrency::Task<Success> value() { return valueOf(this->shared_from_this()); }

    /// The same wait as `value()`, with the failure returned in the result
    /// instead of thrown.
    Concurrency::Task<Outcome> outcome()
        requires std::is_same_v<Outcome, Concurrency::Result<Success>>
    {
        return outcomeOf(this->shared_from_this());
    }

    /// Awaits `value()` and discards it.
    Concurrency::Task<void> wait()
        requires std::is_same_v<Success, Void>
    {
        (void)co_await value();
    }

    /// The success value; throws the failure, the error of `onTimeout`, or
    /// CancellationError. `deadline` is a point of the uptime clock.
    Concurrency::Task<Success> get(Concurrency::DispatchTime deadline, OnTimeout onTimeout = {}) {
        auto self = this->shared_from_this();
        return getOf(self, [self, deadline](std::function<void()> cancel) {
            return Tasks::deferred(deadline, std::nullopt, [cancel]() -> Concurrency::Task<void> {
                cancel();
                co_return;
            });
        }, std::move(onTimeout));
    }

    /// The same with an instant of `clock` and an optional tolerance.
    template <class Clock>
    Concurrency::Task<Success> get(typename Clock::Instant deadline, std::optional<Concurrency::Duration> tolerance,
                                   Clock clock, OnTimeout onTimeout = {}) {
        auto self = this->shared_from_this();
        return getOf(self, [deadline, tolerance, clock](std::function<void()> cancel) {
            return Tasks::deferred(deadline, tolerance, clock, std::nullopt, [cancel]() -> Concurrency::Task<void> {
                cancel();
                co_return;
            });
        }, std::move(onTimeout));
    }

    Concurrency::Task<void> wait(Concurrency::DispatchTime deadline, std::function<void()> onTimeout = {})
        requires std::is_same_v<Success, Void>
    {
        (void)co_await get(deadline, voidTimeout(std::move(onTimeout)));
    }

    template <class Clock>
    Concurrency::Task<void> wait(typename Clock::Instant deadline, std::optional<Concurrency::Duration> tolerance,
                                 Clock clock, std::function<void()> onTimeout = {})
        requires std::is_same_v<Success, Void>
    {
        (void)co_await get(deadline, tolerance, clock, voidTimeout(std::move(onTimeout)));
    }

private:
    using Continuation = Concurrency::CheckedContinuation<Success>;
    struct Waiting {
        Continuation continuation;
    };
    struct Resolved {
        Outcome result;
    };
    struct Neutral {};
    struct Finished {};
    using State = std::variant<Neutral, Waiting, Resolved, Finished>;

    AsyncFuture() : state_(State(Neutral{})) {}

    static OnTimeout voidTimeout(std::function<void()> onTimeout) {
        if (!onTimeout) {
            return {};
        }
        return [onTimeout = std::move(onTimeout)] {
            onTimeout();
            return Void{};
        };
    }

    void resolve(Outcome result) {
        state_.withLock([&](State& state) {
            if (auto* waiting = std::get_if<Waiting>(&state)) {
                auto continuation = std::move(waiting->continuation);
                state = Finished{};
                continuation.resume(result);  // only schedules the consumer
            } else if (std::holds_alternative<Neutral>(state)) {
                state = Resolved{std::move(result)};
            } else {
                Base::fatalError();  // resolved twice
            }
        });
    }

    void resolveHere(Outcome result) {
        auto consumer = state_.withLock([&](State& state) -> std::optional<Continuation> {
            if (auto* waiting = std::get_if<Waiting>(&state)) {
                auto continuation = std::move(waiting->continuation);
                state = Finished{};
                return continuation;
            }
            if (!std::holds_alternative<Neutral>(state)) {
                Base::fatalError();  // resolved twice
            }
            state = Resolved{std::move(result)};
            return std::nullopt;
        });
        // After the lock: the consumer's code runs here and must not find it held.
        if (consumer) {
            consumer->resumeHere(result);
        }
    }

    /// Takes a stored result (moving to `finished`), or nothing when neutral.
    static std::optional<Outcome> takeIfResolved(State& state) {
        if (auto* resolved = std::get_if<Resolved>(&state)) {
            auto result = std::move(resolved->result);
            state = Finished{};
            return result;
        }
        if (!std::holds_alternative<Neutral>(state)) {
            Base::fatalError();  // a second consumer, or a take after finished
        }
        return std::nullopt;
    }

    static Concurrency::Task<Success> valueOf(std::shared_ptr<AsyncFuture> self) {
        auto ready = self->state_.withLock([](State& state) { return takeIfResolved(state); });
        if (ready) {
            co_return std::move(*ready).get();
        }
        co_return co_await Concurrency::withCheckedThrowingContinuation<Success>(waitingFor(self));
    }

    static Concurrency::Task<Outcome> outcomeOf(std::shared_ptr<AsyncFuture> self) {
        auto ready = self->state_.withLock([](State& state) { return takeIfResolved(state); });
        if (ready) {
            co_return std::move(*ready);
        }
        co_return co_await Concurrency::settled(Concurrency::withCheckedThrowingContinuation<Success>(waitingFor(self)));
    }

    /// The body of a wait without limit: becomes the consumer, or takes the
    /// result stored meanwhile.
    static auto waitingFor(const std::shared_ptr<AsyncFuture>& self) {
        return [self](Continuation continuation) {
            auto nowReady = self->state_.withLock([&](State& state) {
                auto taken = takeIfResolved(state);
                if (!taken) {
                    state = Waiting{continuation};
                }
                return taken;
            });
            if (nowReady) {
                continuation.resume(*nowReady);
            }
        };
    }

    /// Ends a waiting `get` like a deadline: back to neutral, and the consumer
    /// resumes with `onTimeout`'s outcome or CancellationError.
    void cancelWait(const OnTimeout& onTimeout) {
        state_.withLock([&](State& state) {
            auto* waiting = std::get_if<Waiting>(&state);
            if (!waiting) {
                return;
            }
            auto continuation = std::move(waiting->continuation);
            state = Neutral{};
            if (onTimeout) {
                try {
                    continuation.resume(onTimeout());
                } catch (...) {
                    continuation.resume(std::current_exception());
                }
            } else {
                continuation.resumeThrowing(Concurrency::CancellationError());
            }
        });
    }

    template <class StartTimer>
    static Concurrency::Task<Success> getOf(std::shared_ptr<AsyncFuture> self, StartTimer startTimer,
                                            OnTimeout onTimeout) {
        auto ready = self->state_.withLock([](State& state) { return takeIfResolved(state); });
        if (ready) {
            co_return std::move(*ready).get();  // no suspension, no timer
        }
        // The timer and the cancellation handler both end the wait through `cancel`.
        std::function<void()> cancel = [weak = std::weak_ptr<AsyncFuture>(self), onTimeout] {
            if (auto future = weak.lock()) {
                future->cancelWait(onTimeout);
            }
        };
        auto timer = std::make_shared<std::optional<Concurrency::TaskHandle<void>>>();
        auto wait = [self, timer, startTimer, cancel]() -> Concurrency::Task<Success> {
            co_return co_await Concurrency::withCheckedThrowingContinuation<Success>([&](Continuation continuation) {
                auto nowReady = self->state_.withLock([&](State& state) {
                    auto taken = takeIfResolved(state);
                    if (!taken) {
                        timer->emplace(startTimer(cancel));
                        state = Waiting{continuation};
                    }
                    return taken;
                });
                if (nowReady) {
                    continuation.resume(*nowReady);
                }
            });
        };
        std::optional<Success> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await Concurrency::withTaskCancellationHandler(std::move(wait), cancel));
        } catch (...) {
            error = std::current_exception();
        }
        if (*timer) {
            (*timer)->cancel();  // also when it has already fired
        }
        if (error) {
            std::rethrow_exception(error);
        }
        co_return std::move(*value);
    }

    Protected<State> state_;
};

/// Runs an asynchronous body (a callable returning Task<R>) and captures its
/// value as the success or its error of type E as the failure; other errors
/// pass through, as for `Result::catchingSync`.
template <class E = AnyError, class Body>
auto resultCatching(Body body) -> Concurrency::Task<Result<typename std::invoke_result_t<Body&>::ValueType, E>> {
    using R = typename std::invoke_result_t<Body&>::ValueType;
    // The body's error is caught here, where it may be awaited, and sorted by
    // the result's own rule.
    std::optional<Concurrency::detail::Stored<R>> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await body();
            value.emplace();
        } else {
            value.emplace(co_await body());
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return Result<R, E>::catchingSync([&]() -> R {
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<R>) {
            return std::move(*value);
        }
    });
}

}  // namespace ZKFoundation

namespace ZKFoundation::detail {

inline StartSignal makeStartSignal() {
    auto pair = AsyncFuture<Void, Never>::makeFuture();
    return {[future = pair.future]() -> Concurrency::Task<void> { co_await future->wait(); },
            [promise = pair.promise] { promise.resolve(); }};
}

}  // namespace ZKFoundation::detail
