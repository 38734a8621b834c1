#pragma once
// The shared, elastic pool of worker threads that drain serial queues
// (internal to the Dispatch layer).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Dispatch {

class DispatchQueue;

class WorkerPool {
public:
    /// The process's pool; never destroyed (workers may outlive static
    /// destruction).
    static WorkerPool& shared();

    /// Hands a queue that has work to a worker, starting one when none is idle.
    /// The caller has marked the queue owned; the worker drains it.
    void schedule(std::shared_ptr<DispatchQueue> queue);

    /// See `Dispatch::quiesce`.
    bool quiesce(std::chrono::milliseconds timeout);

private:
    WorkerPool() = default;
    void startWorker(std::unique_lock<std::mutex>& lock);
    void workerMain(std::uint64_t id);
    // With `mutex_` held: moves the worker's own thread handle to the exited
    // list and takes the earlier exited handles, which the caller joins
    // after unlocking.
    std::vector<std::thread> retire(std::uint64_t id);

    std::mutex mutex_;
    std::condition_variable workAvailable_;  // workers wait here when idle
    std::condition_variable stateChanged_;   // quiesce waits here
    std::deque<std::shared_ptr<DispatchQueue>> runnable_;
    std::size_t idle_ = 0;     // workers waiting on workAvailable_
    std::size_t running_ = 0;  // workers draining a queue
    std::uint64_t exitEpoch_ = 0;  // bumped by quiesce: idle workers exit
    std::uint64_t nextWorkerId_ = 0;
    std::map<std::uint64_t, std::thread> live_;
    std::vector<std::thread> exited_;  // returned, not yet joined
};

}  // namespace Dispatch
