#include "Platform/Concurrency/Executor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace Concurrency {

namespace detail {

ExecutionContext& currentContext() noexcept {
    thread_local ExecutionContext context;
    return context;
}

}  // namespace detail

void Executor::runInContext(ScheduledResume& item, Executor* self) {
    auto& context = detail::currentContext();
    const auto saved = context;
    context = {item.job.get(), self};
    item.handle.resume();
    context = saved;
}

namespace {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

/// The global pool: a fixed set of threads sharing one FIFO queue. Threads
/// are never joined (the pool lives as long as the process).
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t threadCount)
        : threadCount_(threadCount), maxSpinning_(std::max<int>(1, static_cast<int>(threadCount / 4))) {
        for (std::size_t i = 0; i < threadCount; ++i) {
            std::thread([this] { work(); }).detach();
        }
    }

    void enqueue(ScheduledResume item) override { push(Item{std::move(item), nullptr, nullptr}); }

    void enqueueCallback(void (*function)(void*), void* context) { push(Item{{}, function, context}); }

    std::size_t threadCount() const noexcept { return threadCount_; }

private:
    struct Item {
        ScheduledResume resume;
        void (*function)(void*);
        void* context;
    };

    void push(Item item) {
        bool wake;
        {
            std::lock_guard guard(mutex_);
            items_.push_back(std::move(item));
            queued_.store(items_.size(), std::memory_order_relaxed);
            // A sleeper counts itself under this lock before it waits, so
            // either it sees the new item or we see it sleeping. A spinning
            // worker takes the item itself (and wakes a sleeper if more are
            // left), so nobody is woken for nothing.
            wake = sleepers_ > 0 && spinning_.load(std::memory_order_relaxed) == 0;
        }
        if (wake) {
            available_.notify_one();
        }
    }

    void work() {
        pthread_setname_np(pthread_self(), "task-pool");
        for (;;) {
            spin();
            Item item;
            bool wakeAnother;
            {
                std::unique_lock lock(mutex_);
                if (items_.empty()) {
                    ++sleepers_;
                    available_.wait(lock, [&] { return !items_.empty(); });
                    --sleepers_;
                }
                item = std::move(items_.front());
                items_.pop_front();
                queued_.store(items_.size(), std::memory_order_relaxed);
                // Work is left and no one spins to take it: pass the wake-up on.
                wakeAnother = !items_.empty() && sleepers_ > 0 && spinning_.load(std::memory_order_relaxed) == 0;
            }
            if (wakeAnother) {
                available_.notify_one();
            }
            if (item.function) {
                item.function(item.context);
            } else {
                runInContext(item.resume, this);
            }
        }
    }

    // A short spin before sleeping: most resumptions follow closely on one
    // another, and a futex wake-up costs far more than the spin. Only a few
    // workers spin at a time, so idle workers do not take the processors
    // from threads with real work (the transport's reader, a peer process).
    void spin() {
        int spinning = spinning_.load(std::memory_order_relaxed);
        do {
            if (spinning >= maxSpinning_) {
                return;
            }
        } while (!spinning_.compare_exchange_weak(spinning, spinning + 1, std::memory_order_relaxed));
        for (int round = 0; round < 4000 && queued_.load(std::memory_order_relaxed) == 0; ++round) {
            cpuRelax();
        }
        spinning_.fetch_sub(1, std::memory_order_relaxed);
    }

    const std::size_t threadCount_;
    const int maxSpinning_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Item> items_;
    std::atomic<std::size_t> queued_{0};  // a hint for spinning workers
    int sleepers_ = 0;                     // guarded by mutex_
    std::atomic<int> spinning_{0};         // workers in `spin`
};

ThreadPool& pool() {
    // Never destroyed: detached workers may run until the process exits.
    static ThreadPool* const instance =
        new ThreadPool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    return *instance;
}

}  // namespace

Executor& globalExecutor() { return pool(); }

std::size_t globalExecutorThreadCount() { return pool().threadCount(); }

namespace detail {

void enqueueCallback(void (*function)(void*), void* context) { pool().enqueueCallback(function, context); }

}  // namespace detail

std::shared_ptr<SerialExecutor> SerialExecutor::create() {
    return std::shared_ptr<SerialExecutor>(new SerialExecutor());
}

void SerialExecutor::enqueue(ScheduledResume item) {
    bool startDrain = false;
    {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
        if (!draining_) {
            draining_ = true;
            drainingSelf_ = shared_from_this();
            startDrain = true;
        }
    }
    if (startDrain) {
        detail::enqueueCallback(&SerialExecutor::drain, this);
    }
}

bool SerialExecutor::isCurrent() const noexcept { return currentExecutor() == this; }

void SerialExecutor::drain(void* context) {
    auto* self = static_cast<SerialExecutor*>(context);
    // Run a bounded batch, then yield the pool thread so one busy serial
    // executor cannot starve the rest of the pool.
    constexpr int batch = 64;
    for (int i = 0; i < batch; ++i) {
        ScheduledResume item;
        std::shared_ptr<SerialExecutor> release;
        {
            std::lock_guard guard(self->mutex_);
            if (self->items_.empty()) {
                self->draining_ = false;
                release = std::move(self->drainingSelf_);
            } else {
                item = std::move(self->items_.front());
                self->items_.pop_front();
            }
        }
        if (release) {
            return;  // `release` may destroy us, after the lock is gone
        }
        runInContext(item, self);
    }
    detail::enqueueCallback(&SerialExecutor::drain, self);
}

}  // namespace Concurrency
