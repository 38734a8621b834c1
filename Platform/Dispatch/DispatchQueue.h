#pragma once
// Serial dispatch queues.
//
// A `DispatchQueue` runs its work items one at a time, in submission order.
// Asynchronous items run on the layer's worker threads; a synchronous item
// runs on the thread that submitted it, once every item before it has run.
//
// Worker threads: the layer keeps one shared, elastic pool. A queue with work
// borrows one worker until it is empty; when every worker is busy (work items
// may block, for example in read(2) on a socket) a new worker starts, so one
// queue can never wait for a thread held by another. A worker that has had
// nothing to do for `kWorkerIdleTimeout` exits, except the last idle one,
// which stays to join the others. An idle queue costs no thread.
// Tests that count threads call `quiesce()` first.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Dispatch {

class WorkerPool;

/// How long an idle worker thread waits for new work before it exits.
inline constexpr std::chrono::seconds kWorkerIdleTimeout{2};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    /// A new serial queue. The label names it in diagnostics only. Any thread.
    static std::shared_ptr<DispatchQueue> create(std::string label);

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;
    ~DispatchQueue();

    /// Any thread.
    const std::string& label() const { return label_; }

    /// Queues `work` to run after every item submitted before it, on a worker
    /// thread. Never waits for other work. The queue stays alive until its
    /// queued items have run, even when the caller lets go of it. `work` must
    /// not throw (an escaping exception terminates the process).
    /// Any thread.
    void async(std::function<void()> work);

    /// Runs `work` on the calling thread once every item submitted before it
    /// has run, and before any item submitted after it; returns when it has
    /// run. An exception thrown by `work` passes to the caller (the queue goes
    /// on with its next item). It never needs a free worker thread.
    /// Calling it while the calling thread is running an item of this queue
    /// (directly or through nested `sync` calls) would deadlock and is a fatal
    /// stop. Any other thread.
    void sync(const std::function<void()>& work);

    /// True while the calling thread runs an item of `queue`, including inside
    /// a nested `sync` onto another queue from that item. Any thread.
    static bool isCurrent(const DispatchQueue& queue);

private:
    struct SyncWaiter;
    struct Item {
        std::function<void()> work;
        SyncWaiter* waiter = nullptr;  // a `sync` caller waiting for its turn
    };

    DispatchQueue(std::string label, WorkerPool& pool);

    // Runs queued items on a worker until the queue is empty or its turn
    // passes to a waiting `sync` caller.
    void drain();
    // With `mutex_` held by `lock`: the current owner is done; passes the
    // queue to the next waiting `sync` caller, to a worker, or marks it idle.
    void handOff(std::unique_lock<std::mutex>& lock);
    void runHolding(const std::function<void()>& work);
    // Runs `work` on the calling thread, which owns the queue, then passes
    // the queue on (also when `work` throws).
    void runOwned(const std::function<void()>& work);

    /// Runs `work` on the calling thread as `sync` would, but only when the
    /// queue is idle at the call (nothing queued, nothing running); returns
    /// false without running it otherwise. Never waits. For read sources.
    bool runIfIdle(const std::function<void()>& work);

    friend class WorkerPool;
    friend class DispatchSourceRead;

    const std::string label_;
    WorkerPool& pool_;  // runs the queue's asynchronous items
    std::mutex mutex_;
    std::deque<Item> items_;
    // True while a worker or a `sync` caller owns the queue (is running or
    // about to run its items). Invariant: items are queued only while owned.
    bool owned_ = false;
};

/// For leak checks in tests: makes every worker thread exit once no work is
/// queued or running and joins it, waiting at most `timeout`. Work queued
/// meanwhile still runs first. Returns false, leaving the busy workers in
/// place, when work was still queued or running at the deadline.
bool quiesce(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace Dispatch
