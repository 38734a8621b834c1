#pragma once
// A small non-recursive lock for short critical sections that never suspend.
// It gives no fairness guarantee and must be released by the thread that took it.

#include <mutex>

namespace Concurrency {

class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    // std::mutex is a futex word on Linux, which is what an unfair lock is;
    // it is also the lock the thread sanitizer understands.
    std::mutex mutex_;
};

}  // namespace Concurrency
