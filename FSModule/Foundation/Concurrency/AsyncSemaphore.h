#pragma once
// A counting semaphore for tasks. `wait()` takes a permit or suspends the
// caller until one is handed to it; `signal()` returns a permit or hands it
// straight to the longest-waiting task. Permits go strictly in arrival order
// and a newcomer never overtakes a queued waiter. Waiting does not react to
// cancellation of the waiting task.

#include <cstdint>
#include <deque>

#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/Task.h"

namespace ZKFoundation {

class AsyncSemaphore {
public:
    /// `value` permits to start with; a negative value is a broken precondition.
    explicit AsyncSemaphore(std::intptr_t value) : state_(State{checkedInitial(value), {}}) {}

    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    /// Returns once the caller holds a permit. Suspends only when none is free;
    /// resumes on the caller's executor once `signal()` hands it a permit.
    Concurrency::Task<void> wait();

    /// Returns a permit: to the head of the queue if a task waits (it is
    /// scheduled, not run here), else to the free count.
    void signal();

private:
    struct State {
        std::intptr_t value;  // free permits; above zero only while nobody waits
        std::deque<Concurrency::CheckedContinuation<void>> continuations;
    };

    static std::intptr_t checkedInitial(std::intptr_t value) {
        Base::precondition(value >= 0);
        return value;
    }

    Protected<State> state_;
};

}  // namespace ZKFoundation
