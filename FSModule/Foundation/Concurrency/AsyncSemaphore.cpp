/*
 * Free permits are counted and waiting tasks are queued as continuations, both under one state
 * lock. `wait()` first tries to take a permit without creating a continuation, then tries again in
 * the same locked step that would queue it. Continuations are resumed only after the lock is
 * dropped.
 */
#include "FSModule/Foundation/Concurrency/AsyncSemaphore.h"

#include <limits>
#include <optional>

namespace ZKFoundation {

using Concurrency::CheckedContinuation;

Concurrency::Task<void> AsyncSemaphore::wait() {
    const bool taken = state_.withLock([](State& state) {
        if (state.value > 0) {
            --state.value;
            return true;
        }
        return false;
    });
    if (taken) {
        co_return;
    }
    co_await Concurrency::withCheckedContinuation<void>([this](CheckedContinuation<void> continuation) {
        // Decided again under the lock: a signal may have come in between.
        const bool takenNow = state_.withLock([&](State& state) {
            if (state.value > 0) {
                --state.value;
                return true;
            }
            state.continuations.push_back(continuation);
            return false;
        });
        // The continuation is resumed exactly once: here if it was not queued, otherwise by the
        // `signal()` that removes it.
        if (takenNow) {
            continuation.resume();
        }
    });
}

void AsyncSemaphore::signal() {
    auto next = state_.withLock([](State& state) -> std::optional<CheckedContinuation<void>> {
        if (!state.continuations.empty()) {
            auto first = std::move(state.continuations.front());
            state.continuations.pop_front();
            return first;  // the permit passes to it; value stays zero
        }
        Base::precondition(state.value < std::numeric_limits<std::intptr_t>::max());
        // From one permit, A takes it (0) and B queues; A's signal hands it to B (still 0), and
        // B's signal gets here (1).
        ++state.value;
        return std::nullopt;
    });
    if (next) {
        next->resume();
    }
}

}  // namespace ZKFoundation
