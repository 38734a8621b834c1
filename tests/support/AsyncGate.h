#pragma once
// A gate tasks can wait on and any thread can open, for ordering tests
// without sleeps. Once open it stays open.

#include <mutex>
#include <vector>

#include "Platform/Concurrency/Continuation.h"

namespace VornexTest {

class AsyncGate {
public:
    auto wait() {
        return Concurrency::withCheckedContinuation<void>([this](Concurrency::CheckedContinuation<void> continuation) {
            std::unique_lock lock(mutex_);
            if (open_) {
                lock.unlock();
                continuation.resume();
                return;
            }
            waiters_.push_back(std::move(continuation));
        });
    }

    void open() {
        std::vector<Concurrency::CheckedContinuation<void>> waiters;
        {
            std::lock_guard guard(mutex_);
            open_ = true;
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) {
            waiter.resume();
        }
    }

    std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return waiters_.size();
    }

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<Concurrency::CheckedContinuation<void>> waiters_;
};

}  // namespace VornexTest
