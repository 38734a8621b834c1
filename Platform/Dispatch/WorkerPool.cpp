#include "Platform/Dispatch/WorkerPool.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace Dispatch {

WorkerPool& WorkerPool::shared() {
    // Leaked on purpose: idle workers may still wait on it while static
    // objects are destroyed at exit.
    static WorkerPool* const pool = new WorkerPool();
    return *pool;
}

void WorkerPool::schedule(std::shared_ptr<DispatchQueue> queue) {
    std::unique_lock lock(mutex_);
    runnable_.push_back(std::move(queue));
    if (idle_ >= runnable_.size()) {
        workAvailable_.notify_one();
    } else {
        startWorker(lock);
    }
}

void WorkerPool::startWorker(std::unique_lock<std::mutex>& lock) {
    (void)lock;  // held by the caller
    const std::uint64_t id = nextWorkerId_++;
    try {
        live_.emplace(id, std::thread([this, id] { workerMain(id); }));
    } catch (const std::system_error&) {
        // Out of threads: the busy workers pick the queue up when they are
        // free. With no worker at all nothing ever would.
        if (live_.empty()) {
            Base::fatalError("Dispatch cannot start a worker thread");
        }
    }
}

std::vector<std::thread> WorkerPool::retire(std::uint64_t id) {
    std::vector<std::thread> joinable = std::exchange(exited_, {});
    auto self = live_.find(id);
    exited_.push_back(std::move(self->second));
    live_.erase(self);
    stateChanged_.notify_all();
    return joinable;
}

void WorkerPool::workerMain(std::uint64_t id) {
    pthread_setname_np(pthread_self(), "dispatch-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (runnable_.empty()) {
            const std::uint64_t epoch = exitEpoch_;
            const auto deadline = std::chrono::steady_clock::now() + kWorkerIdleTimeout;
            bool timedOut = false;
            ++idle_;
            while (runnable_.empty() && epoch == exitEpoch_ && !timedOut) {
                timedOut = workAvailable_.wait_until(lock, deadline) == std::cv_status::timeout;
            }
            --idle_;
            if (runnable_.empty()) {
                std::vector<std::thread> joinable = retire(id);
                lock.unlock();
                // These have returned or are about to: joining is brief.
                for (auto& thread : joinable) {
                    thread.join();
                }
                return;
            }
        }
        std::shared_ptr<DispatchQueue> queue = std::move(runnable_.front());
        runnable_.pop_front();
        ++running_;
        lock.unlock();
        queue->drain();
        queue.reset();  // may be the last reference
        lock.lock();
        --running_;
        if (running_ == 0 && runnable_.empty()) {
            stateChanged_.notify_all();
        }
    }
}

bool WorkerPool::quiesce(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    const auto noWork = [&] { return running_ == 0 && runnable_.empty(); };
    if (!stateChanged_.wait_until(lock, deadline, noWork)) {
        return false;
    }
    ++exitEpoch_;
    workAvailable_.notify_all();
    // New work arriving meanwhile keeps (or starts) a worker: stop waiting then.
    stateChanged_.wait_until(lock, deadline, [&] { return live_.empty() || !noWork(); });
    const bool allGone = live_.empty();
    std::vector<std::thread> joinable = std::exchange(exited_, {});
    lock.unlock();
    for (auto& thread : joinable) {
        thread.join();
    }
    return allGone;
}

}  // namespace Dispatch
