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
    static WorkerPool* const pool = new WorkerPool(Settings{kWorkerIdleTimeout});
    return *pool;
}

WorkerPool::WorkerPool(Settings settings) : settings_(settings) {}

WorkerPool::~WorkerPool() {
    if (!quiesce(std::chrono::seconds(10))) {
        Base::fatalError("WorkerPool destroyed while its work was still running");
    }
}

std::shared_ptr<DispatchQueue> WorkerPool::makeQueue(std::string label) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), *this));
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

void WorkerPool::joinExited(std::unique_lock<std::mutex>& lock) {
    if (exited_.empty()) {
        return;
    }
    std::vector<std::thread> exited = std::exchange(exited_, {});
    joining_ += exited.size();
    lock.unlock();
    // Each has left its loop and is returning: joining is brief.
    for (auto& thread : exited) {
        thread.join();
    }
    lock.lock();
    joining_ -= exited.size();
}

void WorkerPool::retire(std::uint64_t id) {
    auto self = live_.find(id);
    exited_.push_back(std::move(self->second));
    live_.erase(self);
    stateChanged_.notify_all();
}

void WorkerPool::workerMain(std::uint64_t id) {
    pthread_setname_np(pthread_self(), "dispatch-worker");
    std::unique_lock lock(mutex_);
    // Set when this worker has timed out as the only idle one: it then waits
    // without a deadline, to join the workers that exit after it, until
    // something wakes it.
    bool keeper = false;
    for (;;) {
        // Joined before anything else, so that an idle worker woken for this
        // never leaves an exited one behind to run an item that may block.
        joinExited(lock);
        if (!runnable_.empty()) {
            std::shared_ptr<DispatchQueue> queue = std::move(runnable_.front());
            runnable_.pop_front();
            lock.unlock();
            queue->drain();
            queue.reset();  // may be the last reference
            lock.lock();
            continue;
        }
        if (quiescing_ > 0) {
            retire(id);  // the waiting quiesce joins it
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + settings_.idleTimeout;
        bool timedOut = false;
        ++idle_;
        while (runnable_.empty() && exited_.empty() && quiescing_ == 0 && !timedOut) {
            if (keeper) {
                workAvailable_.wait(lock);
            } else {
                timedOut = workAvailable_.wait_until(lock, deadline) == std::cv_status::timeout;
            }
        }
        --idle_;
        if (!timedOut || !runnable_.empty() || !exited_.empty() || quiescing_ > 0) {
            // Woken for a reason: the next wait has a deadline again. While a
            // keeper joins or works, another worker may become the keeper;
            // this one then exits in its turn.
            keeper = false;
            continue;
        }
        if (idle_ == 0) {
            keeper = true;  // nobody would join it
            continue;
        }
        retire(id);
        // Every idle worker waits on workAvailable_ and leaves its wait for a
        // non-empty exited list; one that is already awake sees it too.
        workAvailable_.notify_one();
        return;
    }
}

bool WorkerPool::quiesce(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // While this waits, a worker that runs out of work exits instead of
    // waiting for more; work arriving meanwhile still runs first.
    ++quiescing_;
    workAvailable_.notify_all();
    const bool allGone = stateChanged_.wait_until(lock, deadline, [&] { return live_.empty(); });
    --quiescing_;
    // Every worker that exited while quiescing_ was set is in exited_ now.
    joinExited(lock);
    return allGone;
}

WorkerPool::Census WorkerPool::census() {
    std::lock_guard lock(mutex_);
    return Census{live_.size(), exited_.size() + joining_};
}

}  // namespace Dispatch
