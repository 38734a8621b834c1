#pragma once
// A reader-writer lock for tasks: many readers or one writer hold it at a
// time, and a task that cannot be admitted suspends instead of blocking its
// thread.
//
// Admission:
// - A free lock admits anyone at once.
// - A read-held lock admits a new reader at once, even while writers or an
//   upgrader wait: readers that keep overlapping keep a queued writer waiting.
// - Everything else queues, first in, first out. A release that frees the lock
//   admits the head of the queue and, when the head is a reader, the run of
//   readers right behind it (up to the first writer). Contenders leave the
//   queue strictly from its head.
//
// Upgrade: a reader may ask to become the writer. It does not queue behind the
// contenders: it waits until it is the one holder left, and then becomes the
// writer before anyone in the queue is admitted. Queueing it behind the
// contenders would deadlock: a writer at the head can never be admitted while
// the upgrader still holds its read share. Only one reader can wait to
// upgrade; a second one gets false at once, because two readers each waiting
// for the other's share to go would wait for ever. The one that got false
// still holds its share and should release it (and may then ask again as a
// writer).
//
// Downgrade: the writer becomes a reader and the run of readers at the head
// of the queue joins it at once; a writer at the head keeps everyone queued.
//
// The lock does not know which tasks hold it, so it is not re-entrant: a task
// that asks again for a lock it holds in a conflicting mode waits for itself.
// It also sees only what its counters show: `unlock()` of a free lock,
// `upgrade()` or `tryUpgrade()` of a lock that is not read-held, `downgrade()`
// of a lock that is not write-held are fatal stops ("Illegal lock state"); a
// task calling these without holding the lock while others hold it in the
// right mode goes unnoticed.
//
// Waits (`lock`, `upgrade`) ignore cancellation of the waiting task. A waiter
// resumes on the executor it suspended on; the release that admits it only
// schedules it, after the lock's state lock has been dropped. The owner keeps
// the lock alive while tasks wait on it (an item owns its lock, and whoever
// waits on it holds the item).

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Job.h"

namespace ZKFoundation {

class AsyncReadWriteLock {
public:
    /// The two ways to hold the lock, ordered `reading` < `writing`.
    enum class Mode : std::uint8_t {
        reading = 0,
        writing = 1,
    };

private:
    // A suspended task: the node lives in the awaiter, inside the waiting
    // frame, so queueing allocates nothing.
    struct Waiter {
        Mode mode = Mode::reading;
        bool granted = false;  // upgrade outcome
        std::coroutine_handle<> handle;
        std::shared_ptr<Concurrency::Job> job;
        Concurrency::Executor* executor = nullptr;
        Waiter* next = nullptr;

        void prepare(std::coroutine_handle<> suspended);
    };

public:
    class [[nodiscard]] LockAwaiter {
    public:
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}

    private:
        friend class AsyncReadWriteLock;
        LockAwaiter(AsyncReadWriteLock& lock, Mode mode) : lock_(lock) { waiter_.mode = mode; }
        AsyncReadWriteLock& lock_;
        Waiter waiter_;
    };

    class [[nodiscard]] UpgradeAwaiter {
    public:
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> handle);
        bool await_resume() const noexcept { return waiter_.granted; }

    private:
        friend class AsyncReadWriteLock;
        explicit UpgradeAwaiter(AsyncReadWriteLock& lock) : lock_(lock) {}
        AsyncReadWriteLock& lock_;
        Waiter waiter_;
    };

    AsyncReadWriteLock() = default;
    AsyncReadWriteLock(const AsyncReadWriteLock&) = delete;
    AsyncReadWriteLock& operator=(const AsyncReadWriteLock&) = delete;

    /// `co_await lock(mode)`: returns once the caller holds the lock in `mode`.
    /// Suspends only when the caller cannot be admitted at once; resumes on the
    /// caller's executor when a release or a downgrade admits it. End the hold
    /// with one `unlock()`.
    LockAwaiter lock(Mode mode) { return LockAwaiter(*this, mode); }

    /// Takes the lock in `mode` when `lock(mode)` would not wait; never waits
    /// and queues nothing. A true result is ended by one `unlock()`.
    bool tryLock(Mode mode);

    /// `bool upgraded = co_await upgrade()`: the caller holds a read share.
    /// True: the caller now holds the write lock instead (at once when it was
    /// the only reader; otherwise it suspends until the other readers have
    /// gone, and the last `unlock()` of theirs schedules it). False, at once:
    /// another reader already waits to upgrade; the caller keeps its share.
    UpgradeAwaiter upgrade() { return UpgradeAwaiter(*this); }

    /// The caller holds a read share: makes it the write lock when it is the
    /// only holder (true); otherwise false with the share unchanged. Never waits.
    bool tryUpgrade();

    /// The caller holds the write lock: makes it a read share and admits the
    /// readers at the head of the queue with it. Never waits.
    void downgrade();

    /// Releases one hold, a read share or the write lock. Never waits; the
    /// tasks it admits are scheduled after the state lock is dropped.
    void unlock();

private:
    friend struct AsyncReadWriteLockProbe;  // tests read the counters

    struct State {
        std::optional<Mode> mode;  // absent exactly when count is 0
        std::intptr_t count = 0;   // current holders
        Waiter* upgrade = nullptr;
        Waiter* head = nullptr;  // contenders, first in first out
        Waiter* tail = nullptr;

        bool readHeld() const { return mode == Mode::reading; }
        /// Takes the lock in `wanted` when that needs no wait.
        bool admit(Mode wanted);
        void append(Waiter& waiter);
        Waiter* admitReaders();
        Waiter* resumeContenders();
    };

    /// Schedules each waiter of a detached chain (after the state lock is dropped).
    static void resume(Waiter* chain);

    Protected<State> state_{State{}};
};

}  // namespace ZKFoundation
