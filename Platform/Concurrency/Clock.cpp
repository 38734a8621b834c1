/*
 * Sleeping is built on one process-wide timer thread that keeps callbacks sorted by monotonic
 * deadline. The sleep functions turn their argument into such a deadline, then suspend the task on
 * a continuation. The timer callback and the cancellation handler share a small state object, and
 * whichever reaches it first settles how the task resumes. Timer callbacks run with the timer lock
 * released, so they may take the sleep state's lock, which is itself held while a timer is being
 * scheduled.
 */
#include "Platform/Concurrency/Clock.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Continuation.h"

namespace Concurrency {

namespace detail {

namespace {

std::int64_t readClock(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    // Widening before multiplying keeps the product in 64 bits: 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::int64_t monotonicNanoseconds() noexcept { return readClock(CLOCK_MONOTONIC); }
std::int64_t boottimeNanoseconds() noexcept { return readClock(CLOCK_BOOTTIME); }

}  // namespace detail

namespace {

class TimerThread {
public:
    TimerThread() {
        std::thread([this] { run(); }).detach();
    }

    Timers::Identifier schedule(std::int64_t deadline, std::function<void()> callback) {
        Timers::Identifier identifier;
        bool earliest;
        {
            std::lock_guard guard(mutex_);
            // Incrementing first makes the first identifier 1, so 0 is left to mean that no timer
            // was scheduled.
            identifier = ++lastIdentifier_;
            auto position = pending_.emplace(Key{deadline, identifier}, std::move(callback)).first;
            keys_.emplace(identifier, Key{deadline, identifier});
            earliest = position == pending_.begin();
        }
        // Only a new front entry shortens the current wait: with the thread waiting for 500,
        // adding 800 changes nothing, while adding 300 must wake it.
        if (earliest) {
            changed_.notify_one();
        }
        return identifier;
    }

    bool cancel(Timers::Identifier identifier) {
        // Must be declared before the guard, since locals are destroyed in reverse order; what the
        // callback captured may then run destructors without holding the mutex.
        std::function<void()> dropped;  // destroyed outside the lock
        std::lock_guard guard(mutex_);
        auto key = keys_.find(identifier);
        if (key == keys_.end()) {
            return false;
        }
        auto entry = pending_.find(key->second);
        dropped = std::move(entry->second);
        pending_.erase(entry);
        keys_.erase(key);
        return true;
    }

private:
    using Key = std::pair<std::int64_t, Timers::Identifier>;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto now = detail::monotonicNanoseconds();
            auto first = pending_.begin();
            if (first->first.first > now) {
                // condition_variable waits on the steady clock, which is
                // CLOCK_MONOTONIC. Far deadlines are waited for in slices: the
                // library's deadline arithmetic overflows near INT64_MAX.
                constexpr std::int64_t longestWait = 3'600'000'000'000;  // one hour
                // The wait releases the mutex, so `first` may be erased meanwhile; looping again
                // looks up the front entry and the time afresh. Undisturbed, a deadline 2.5 hours
                // off takes waits of one hour, one hour and half an hour.
                changed_.wait_for(lock, std::chrono::nanoseconds(std::min(first->first.first - now, longestWait)));
                continue;
            }
            // Both entries go before the lock is released, so a cancel arriving from here on
            // returns false although the callback may not have run yet.
            auto callback = std::move(first->second);
            keys_.erase(first->first.second);
            pending_.erase(first);
            lock.unlock();
            callback();
            // Destroys the captures while still unlocked; otherwise they would die at the end of
            // the iteration, under the mutex.
            callback = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Ordered by deadline, then identifier, so equal deadlines fire in scheduling order. `keys_`
    // maps an identifier back to its key, and both maps change together under `mutex_`.
    std::map<Key, std::function<void()>> pending_;
    std::unordered_map<Timers::Identifier, Key> keys_;
    Timers::Identifier lastIdentifier_ = 0;
};

TimerThread& timerThread() {
    static TimerThread* const instance = new TimerThread();  // lives as long as the process
    return *instance;
}

/// Shared by the timer, the cancellation handler and the sleeping task:
/// whichever of timer and cancellation comes first decides the outcome.
struct SleepState {
    enum class Outcome { pending, fired, cancelled };
    std::mutex mutex;
    Outcome outcome = Outcome::pending;
    std::optional<CheckedContinuation<void>> continuation;
    Timers::Identifier timer = 0;

    void finish(Outcome how) {
        std::optional<CheckedContinuation<void>> toResume;
        {
            std::lock_guard guard(mutex);
            if (outcome != Outcome::pending) {
                return;
            }
            outcome = how;
            toResume.swap(continuation);
        }
        // Empty when cancellation came before the continuation was stored; the recorded outcome
        // then tells the suspending code to resume itself.
        if (toResume) {
            resume(*toResume, how);
        }
    }

    static void resume(const CheckedContinuation<void>& continuation, Outcome how) {
        if (how == Outcome::cancelled) {
            continuation.resumeThrowing(CancellationError());
        } else {
            continuation.resume();
        }
    }
};

}  // namespace

Timers::Identifier Timers::schedule(std::int64_t deadline, std::function<void()> callback) {
    return timerThread().schedule(deadline, std::move(callback));
}

bool Timers::cancel(Identifier identifier) { return timerThread().cancel(identifier); }

namespace detail {

Task<void> sleepUntilMonotonic(std::int64_t deadline) {
    checkCancellation();
    if (deadline <= monotonicNanoseconds()) {
        co_return;
    }
    auto state = std::make_shared<SleepState>();
    auto wait = [state, deadline]() -> Task<void> {
        co_await withCheckedThrowingContinuation<void>([&](CheckedContinuation<void> continuation) {
            std::unique_lock lock(state->mutex);
            if (state->outcome != SleepState::Outcome::pending) {
                const auto how = state->outcome;
                lock.unlock();
                SleepState::resume(continuation, how);
                return;
            }
            state->continuation.emplace(std::move(continuation));
            // Scheduled under the state's lock: a timer firing at once blocks in `finish` until
            // the continuation and identifier are both stored.
            state->timer = Timers::schedule(deadline, [state] { state->finish(SleepState::Outcome::fired); });
        });
    };
    auto onCancel = [state] { state->finish(SleepState::Outcome::cancelled); };
    co_await withTaskCancellationHandler(std::move(wait), std::move(onCancel));
    std::lock_guard guard(state->mutex);
    if (state->timer != 0) {
        Timers::cancel(state->timer);
    }
}

}  // namespace detail

Task<void> SuspendingClock::sleep(Instant deadline, std::optional<Duration>) const {
    return detail::sleepUntilMonotonic(deadline.nanoseconds);
}

Task<void> ContinuousClock::sleep(Instant deadline, std::optional<Duration>) const {
    // Convert to the monotonic clock the timer thread waits on.
    const auto remaining = deadline.nanoseconds - detail::boottimeNanoseconds();
    // With deadline 900, boot time 700 and monotonic time 400, the task waits until 600. A past
    // deadline gives a negative remainder, hence a monotonic time already reached.
    return detail::sleepUntilMonotonic(detail::monotonicNanoseconds() + remaining);
}

Task<void> sleep(std::uint64_t nanoseconds) {
    const auto now = static_cast<std::uint64_t>(detail::monotonicNanoseconds());
    // Comparing against the room left avoids overflow in the sum: at `now` 1000, requests above
    // INT64_MAX - 1000 saturate to INT64_MAX.
    const auto deadline = nanoseconds > static_cast<std::uint64_t>(INT64_MAX) - now
                              ? INT64_MAX
                              : static_cast<std::int64_t>(now + nanoseconds);
    return detail::sleepUntilMonotonic(deadline);
}

Task<void> sleep(Duration duration) {
    // Negative durations become zero, because casting -1 to unsigned would ask for the longest
    // sleep.
    return sleep(duration.count() <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(duration.count()));
}

}  // namespace Concurrency
