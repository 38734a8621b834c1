#pragma once
// The elastic pool of worker threads that drain serial queues (internal to
// the Dispatch layer).
//
// A queue with work borrows a worker until it is empty; when no worker is
// idle a new one starts. A worker that has had nothing to do for the idle
// timeout exits, except the last idle one: a thread cannot join itself, so
// the pool keeps one idle worker to join those that exit, and that one exits
// only for `quiesce`, which joins it. Invariant: every worker the pool starts
// is joined, by an idle worker or by `quiesce`, whatever the timing; a worker
// that has exited is never left behind unjoined.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Dispatch {

class DispatchQueue;

class WorkerPool {
public:
    struct Settings {
        /// How long a worker with nothing to do waits for work before it exits.
        std::chrono::milliseconds idleTimeout;
    };

    /// The process's pool, which `DispatchQueue::create` queues run on; never
    /// destroyed (workers may outlive static destruction).
    static WorkerPool& shared();

    /// A pool of its own (for tests). Destroy it only once its queues are
    /// gone and their work has run: the destructor quiesces it, and work
    /// still running then is a fatal stop.
    explicit WorkerPool(Settings settings);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// A new serial queue whose items run on this pool. Any thread.
    std::shared_ptr<DispatchQueue> makeQueue(std::string label);

    /// Hands a queue that has work to a worker, starting one when none is idle.
    /// The caller has marked the queue owned; the worker drains it.
    void schedule(std::shared_ptr<DispatchQueue> queue);

    /// See `Dispatch::quiesce`.
    bool quiesce(std::chrono::milliseconds timeout);

    struct Census {
        std::size_t workers;   // started and not yet exited
        std::size_t unjoined;  // exited and not yet joined
    };
    /// For tests. Any thread.
    Census census();

private:
    void startWorker(std::unique_lock<std::mutex>& lock);
    void workerMain(std::uint64_t id);
    // With `mutex_` held by `lock`: joins the workers that have exited,
    // unlocking while it joins.
    void joinExited(std::unique_lock<std::mutex>& lock);
    // With `mutex_` held: moves the worker's own thread handle to the exited
    // list, for an idle worker or a waiting `quiesce` to join.
    void retire(std::uint64_t id);

    const Settings settings_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;  // idle workers wait here
    std::condition_variable stateChanged_;   // quiesce waits here
    std::deque<std::shared_ptr<DispatchQueue>> runnable_;
    std::size_t idle_ = 0;        // workers waiting on workAvailable_
    std::size_t quiescing_ = 0;   // quiesce calls waiting for workers to exit
    std::uint64_t nextWorkerId_ = 0;
    std::map<std::uint64_t, std::thread> live_;
    std::vector<std::thread> exited_;  // returned or returning, not yet joined
    std::size_t joining_ = 0;          // taken from exited_, join in progress
};

}  // namespace Dispatch
