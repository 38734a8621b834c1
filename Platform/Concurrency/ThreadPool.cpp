#include "Platform/Concurrency/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "Platform/Base/Processors.h"
#include "Platform/Base/SpinPolicy.h"

namespace Concurrency::detail {

namespace {

// The pool and slot index of the calling worker thread (null elsewhere).
thread_local ThreadPool* tPool = nullptr;
thread_local std::size_t tIndex = 0;

// How often a spinner looks at the slots: an item that stayed in place
// between two looks waits behind a longer item.
constexpr std::chrono::microseconds kLookInterval{5};

}  // namespace

ThreadPool::Configuration ThreadPool::Configuration::forProcess() {
    const Base::SpinPolicy& policy = Base::SpinPolicy::process();
    Configuration configuration;
    configuration.threadCount = std::max<std::size_t>(2, Base::usableProcessors());
    configuration.spinBudget = policy.poolIdle;
    configuration.maxSpinning = policy.poolSpinners;
    return configuration;
}

ThreadPool::ThreadPool(const Configuration& configuration)
    : configuration_(configuration), workers_(std::make_unique<Worker[]>(configuration.threadCount)) {
    threads_.reserve(configuration_.threadCount);
    for (std::size_t index = 0; index < configuration_.threadCount; ++index) {
        threads_.emplace_back([this, index] { work(index); });
    }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
    {
        std::lock_guard guard(mutex_);
        stopping_.store(true);
    }
    available_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ThreadPool::enqueue(ScheduledResume item) { schedule(Item{std::move(item), nullptr, nullptr}); }

void ThreadPool::enqueueCallback(void (*function)(void*), void* context) { schedule(Item{{}, function, context}); }

void ThreadPool::schedule(Item item) {
    if (tPool != this) {
        pushShared(std::move(item));
        return;
    }
    Worker& self = workers_[tIndex];
    std::optional<Item> displaced;
    {
        std::lock_guard guard(self.mutex);
        displaced = self.takeLocked();
        self.slot = std::move(item);
        self.occupant.store(++self.fills);
    }
    if (displaced) {
        pushShared(std::move(*displaced));
    }
    // Should this thread block before it returns to its slot, someone must
    // come for the item. A spinner will (it sleeps as the watcher if it finds
    // nothing); otherwise ask a sleeper to watch. Sleepers count themselves
    // before they look at the slots, so one of the two sides sees the other.
    if (!watching_.load() && spinning_.load() == 0 && sleepers_.load() > 0) {
        std::lock_guard guard(mutex_);
        requestWatcher();
    }
}

void ThreadPool::requestWatcher() {
    if (watching_.load() || watchRequested_ || sleepers_.load() == 0) {
        return;
    }
    watchRequested_ = true;
    available_.notify_one();
}

void ThreadPool::pushShared(Item item) {
    bool wake;
    {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
        queued_.store(items_.size(), std::memory_order_relaxed);
        // A spinning worker takes the item itself (and wakes a sleeper if
        // more are left), so nobody is woken for nothing.
        wake = sleepers_.load() > 0 && spinning_.load() == 0;
    }
    if (wake) {
        available_.notify_one();
    }
}

void ThreadPool::work(std::size_t index) {
    pthread_setname_np(pthread_self(), "task-pool");
    tPool = this;
    tIndex = index;
    for (;;) {
        std::optional<Item> item = spin(index);
        if (!item) {
            item = sleep(index);
            if (!item) {
                return;  // stopped
            }
        }
        run(*item, this);
        runSlot(workers_[index]);
    }
}

void ThreadPool::run(Item& item, ThreadPool* pool) {
    if (item.function) {
        item.function(item.context);
    } else {
        runInContext(item.resume, pool);
    }
}

std::optional<ThreadPool::Item> ThreadPool::Worker::takeLocked() {
    std::optional<Item> item = std::move(slot);
    slot.reset();
    occupant.store(0);
    return item;
}

void ThreadPool::runSlot(Worker& self) {
    const auto take = [&self] {
        std::lock_guard guard(self.mutex);
        return self.takeLocked();
    };
    for (int count = 0; count < configuration_.maxSlotRun; ++count) {
        std::optional<Item> next = take();
        if (!next) {
            return;
        }
        run(*next, this);
    }
    // Long enough: what is left waits its turn in the shared queue.
    if (std::optional<Item> next = take()) {
        pushShared(std::move(*next));
    }
}

std::optional<ThreadPool::Item> ThreadPool::spin(std::size_t index) {
    int spinning = spinning_.load(std::memory_order_relaxed);
    do {
        if (spinning >= configuration_.maxSpinning || stopping_.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
    } while (!spinning_.compare_exchange_weak(spinning, spinning + 1));
    Sighting seen(configuration_.threadCount);
    look(seen);
    auto nextLook = std::chrono::steady_clock::now() + kLookInterval;
    std::optional<Item> stolen;
    Base::pollFor(configuration_.spinBudget, [&] {
        if (queued_.load(std::memory_order_relaxed) != 0 || stopping_.load(std::memory_order_relaxed)) {
            return true;  // `sleep` takes the work (or ends) without sleeping
        }
        if (std::chrono::steady_clock::now() < nextLook) {
            return false;
        }
        // An item still in the slot where it was at the last look waits
        // behind a longer item: run it here, side by side.
        stolen = stealStale(seen, index);
        look(seen);
        nextLook = std::chrono::steady_clock::now() + kLookInterval;
        return stolen.has_value();
    });
    spinning_.fetch_sub(1);
    return stolen;  // or nothing: `sleep` takes shared work without sleeping
}

std::optional<ThreadPool::Item> ThreadPool::sleep(std::size_t index) {
    std::unique_lock lock(mutex_);
    bool watcher = false;
    Sighting seen(configuration_.threadCount);
    for (;;) {
        if (!items_.empty()) {
            Item item = std::move(items_.front());
            items_.pop_front();
            queued_.store(items_.size(), std::memory_order_relaxed);
            if (watcher) {
                watching_.store(false);
            }
            // Work is left and no one spins to take it: pass the wake-up on.
            const bool wakeAnother = !items_.empty() && sleepers_.load() > 0 && spinning_.load() == 0;
            if (wakeAnother) {
                available_.notify_one();
            } else if (anyOccupied()) {
                requestWatcher();  // this thread stops looking at the slots
            }
            return item;
        }
        if (stopping_.load() && !anyOccupied()) {
            // Nothing left to run or to watch: the other sleepers look again.
            if (watcher) {
                watching_.store(false);
            }
            available_.notify_all();
            return std::nullopt;
        }
        sleepers_.fetch_add(1);
        if (!watcher && !watching_.load() && (watchRequested_ || anyOccupied())) {
            watcher = true;
            watching_.store(true);
            watchRequested_ = false;
            look(seen);
        }
        if (watcher) {
            available_.wait_for(lock, configuration_.watchPeriod);
        } else {
            available_.wait(lock, [&] {
                return !items_.empty() || ((watchRequested_ || stopping_.load()) && !watching_.load());
            });
        }
        sleepers_.fetch_sub(1);
        if (!watcher || !items_.empty()) {
            continue;
        }
        // A watcher's round: take a slot item that has not moved since the
        // last round; stop watching when no slot is in use.
        lock.unlock();
        std::optional<Item> stolen = stealStale(seen, index);
        look(seen);
        const bool inUse = anyOccupied();
        lock.lock();
        if (stolen || !inUse) {
            watcher = false;
            watching_.store(false);
            if (stolen) {
                if (anyOccupied()) {
                    requestWatcher();
                }
                return stolen;
            }
        }
    }
}

void ThreadPool::look(Sighting& seen) const {
    for (std::size_t index = 0; index < configuration_.threadCount; ++index) {
        seen[index] = workers_[index].occupant.load();
    }
}

std::optional<ThreadPool::Item> ThreadPool::stealStale(const Sighting& seen, std::size_t index) {
    for (std::size_t other = 0; other < configuration_.threadCount; ++other) {
        Worker& worker = workers_[other];
        if (other == index || seen[other] == 0 || worker.occupant.load() != seen[other]) {
            continue;  // empty, or emptied or refilled since: its owner is moving
        }
        std::unique_lock guard(worker.mutex, std::try_to_lock);
        if (guard && worker.occupant.load() == seen[other]) {
            return worker.takeLocked();
        }
    }
    return std::nullopt;
}

bool ThreadPool::anyOccupied() const {
    for (std::size_t index = 0; index < configuration_.threadCount; ++index) {
        if (workers_[index].occupant.load() != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace Concurrency::detail
