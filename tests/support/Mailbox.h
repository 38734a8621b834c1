#pragma once
// A thread-safe first-in first-out box for handing values from the threads
// under test to the test's own thread. `take` waits with a generous limit, so
// a broken test fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace Vornex::Testing {

template <class T>
class Mailbox {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        ++delivered_;
        changed_.notify_all();
    }

    /// The oldest value; nullopt when none came within `limit`.
    std::optional<T> take(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !values_.empty(); })) {
            return std::nullopt;
        }
        T value = std::move(values_.front());
        values_.pop_front();
        return value;
    }

    /// How many values were ever put.
    std::size_t delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> values_;
    std::size_t delivered_ = 0;
};

}  // namespace Vornex::Testing
