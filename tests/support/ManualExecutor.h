#pragma once
// An executor that runs nothing until the test drains it, on the test's own
// thread: tasks spawned onto it (SpawnOptions::executorPreference) and every
// resumption they schedule wait here, so a test can step a scenario and look
// at the state between steps, deterministically and without sleeps.

#include <cstddef>
#include <deque>
#include <mutex>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace VornexTest {

class ManualExecutor final : public Concurrency::Executor {
public:
    void enqueue(Concurrency::ScheduledResume item) override {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
    }

    /// Runs scheduled work on the calling thread until none is left (work
    /// scheduled meanwhile included); returns how many items ran.
    std::size_t drain() {
        std::size_t ran = 0;
        for (;;) {
            Concurrency::ScheduledResume item;
            {
                std::lock_guard guard(mutex_);
                if (items_.empty()) {
                    return ran;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            runInContext(item, this);
            ++ran;
        }
    }

    /// Options that start a spawned task here.
    Concurrency::SpawnOptions here() { return {.priority = std::nullopt, .executorPreference = this}; }

    std::size_t pending() const {
        std::lock_guard guard(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<Concurrency::ScheduledResume> items_;
};

}  // namespace VornexTest
