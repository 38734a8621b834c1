#pragma once
// A one-way gate for ordering test threads: `wait` returns once `open` has
// been called (or false after a generous limit, so a broken test fails
// instead of hanging).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Dispatch::Testing {

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    [[nodiscard]] bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

/// Counts up; `waitFor(n)` returns once the count has reached n.
class Counter {
public:
    int increment() {
        std::lock_guard lock(mutex_);
        ++value_;
        changed_.notify_all();
        return value_;
    }

    int value() {
        std::lock_guard lock(mutex_);
        return value_;
    }

    [[nodiscard]] bool waitFor(int target, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return value_ >= target; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

}  // namespace Dispatch::Testing
