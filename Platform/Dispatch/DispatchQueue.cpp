#include "Platform/Dispatch/DispatchQueue.h"

#include <condition_variable>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Dispatch/WorkerPool.h"

namespace Dispatch {

namespace {

// The queues whose items the calling thread is running, innermost first.
// A nested `sync` onto another queue pushes a frame; the outer queues stay
// held by this thread until it returns.
struct Frame {
    const DispatchQueue* queue;
    const Frame* outer;
};
thread_local const Frame* tCurrent = nullptr;

}  // namespace

struct DispatchQueue::SyncWaiter {
    std::condition_variable turn;  // waits on the queue's mutex
    bool granted = false;
};

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
    return WorkerPool::shared().makeQueue(std::move(label));
}

DispatchQueue::DispatchQueue(std::string label, WorkerPool& pool) : label_(std::move(label)), pool_(pool) {}

DispatchQueue::~DispatchQueue() = default;

bool DispatchQueue::isCurrent(const DispatchQueue& queue) {
    for (const Frame* frame = tCurrent; frame; frame = frame->outer) {
        if (frame->queue == &queue) {
            return true;
        }
    }
    return false;
}

void DispatchQueue::async(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    items_.push_back(Item{std::move(work), nullptr});
    if (owned_) {
        return;  // the owner runs it in turn
    }
    owned_ = true;
    lock.unlock();
    pool_.schedule(shared_from_this());
}

void DispatchQueue::sync(const std::function<void()>& work) {
    if (isCurrent(*this)) {
        Base::fatalError("DispatchQueue.sync called on the queue the caller is running on");
    }
    {
        std::unique_lock lock(mutex_);
        if (owned_) {
            // Wait for our turn: the owner hands the queue over to us when it
            // reaches this entry, so no worker thread waits along with us.
            SyncWaiter waiter;
            items_.push_back(Item{{}, &waiter});
            waiter.turn.wait(lock, [&] { return waiter.granted; });
        } else {
            owned_ = true;
        }
    }
    runOwned(work);
}

bool DispatchQueue::runIfIdle(const std::function<void()>& work) {
    {
        std::lock_guard lock(mutex_);
        if (owned_) {
            return false;
        }
        owned_ = true;
    }
    runOwned(work);
    return true;
}

void DispatchQueue::runOwned(const std::function<void()>& work) {
    struct Release {
        DispatchQueue& queue;
        ~Release() {
            std::unique_lock lock(queue.mutex_);
            queue.handOff(lock);
        }
    } release{*this};
    runHolding(work);
}

void DispatchQueue::runHolding(const std::function<void()>& work) {
    const Frame frame{this, tCurrent};
    struct Restore {
        const Frame* outer;
        ~Restore() { tCurrent = outer; }
    } restore{tCurrent};
    tCurrent = &frame;
    work();
}

void DispatchQueue::handOff(std::unique_lock<std::mutex>& lock) {
    (void)lock;  // held by the caller
    if (items_.empty()) {
        owned_ = false;
        return;
    }
    if (SyncWaiter* waiter = items_.front().waiter) {
        items_.pop_front();
        waiter->granted = true;
        // Notified under the lock: the waiter cannot return (and destroy the
        // condition variable) before we release it.
        waiter->turn.notify_one();
        return;
    }
    pool_.schedule(shared_from_this());
}

void DispatchQueue::drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (items_.empty() || items_.front().waiter) {
            handOff(lock);
            return;
        }
        std::function<void()> work = std::move(items_.front().work);
        items_.pop_front();
        lock.unlock();
        runHolding(work);
        // Whatever the item captured is released before the next item runs
        // and outside the lock: releasing it may run arbitrary destructors.
        work = nullptr;
        lock.lock();
    }
}

bool quiesce(std::chrono::milliseconds timeout) {
    return WorkerPool::shared().quiesce(timeout);
}

}  // namespace Dispatch
