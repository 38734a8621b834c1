#pragma once
// An executor that runs nothing until the test drains it, on the test's own
// thread: tasks spawned onto it (SpawnOptions::executorPreference) and every
// resumption they schedule wait here, so a test can step a scenario and look
// at the state between steps, deterministically and without sleeps.
//
// Made with `OtherThreads::holdAside`, it keeps work that other threads
// schedule (a timer firing on the shared pool, say) aside until the test
// admits it (`awaitArrival`, `admitArrivals`), so the test also chooses when
// such work runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace VornexTest {

class ManualExecutor final : public Concurrency::Executor {
public:
    /// What happens to work scheduled from a thread other than the one that
    /// made the executor.
    enum class OtherThreads { queue, holdAside };

    explicit ManualExecutor(OtherThreads otherThreads = OtherThreads::queue) : otherThreads_(otherThreads) {}

    void enqueue(Concurrency::ScheduledResume item) override {
        {
            std::lock_guard guard(mutex_);
            const bool aside = otherThreads_ == OtherThreads::holdAside && std::this_thread::get_id() != owner_;
            (aside ? arrivals_ : items_).push_back(std::move(item));
        }
        arrived_.notify_all();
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

    /// Waits, at most `patience`, until another thread has scheduled work that
    /// is held aside; whether some came.
    bool awaitArrival(std::chrono::nanoseconds patience = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, patience, [&] { return !arrivals_.empty(); });
    }

    /// Queues the work held aside behind the test's own.
    void admitArrivals() {
        std::lock_guard guard(mutex_);
        items_.insert(items_.end(), std::make_move_iterator(arrivals_.begin()),
                      std::make_move_iterator(arrivals_.end()));
        arrivals_.clear();
    }

    /// Options that start a spawned task here.
    Concurrency::SpawnOptions here() { return {.priority = std::nullopt, .executorPreference = this}; }

    std::size_t pending() const {
        std::lock_guard guard(mutex_);
        return items_.size();
    }

private:
    const OtherThreads otherThreads_;
    const std::thread::id owner_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Concurrency::ScheduledResume> items_;
    std::deque<Concurrency::ScheduledResume> arrivals_;
};

}  // namespace VornexTest
