#include "Platform/Concurrency/Executor.h"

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
    explicit ThreadPool(std::size_t threadCount) : threadCount_(threadCount) {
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
            // either it sees the new item or we see it sleeping.
            wake = sleepers_ > 0;
        }
        if (wake) {
            available_.notify_one();
        }
    }

    void work() {
        for (;;) {
            // A short spin before sleeping: most resumptions follow closely on
            // one another, and a futex wake-up costs far more than the spin.
            for (int spin = 0; spin < 4000 && queued_.load(std::memory_order_relaxed) == 0; ++spin) {
                cpuRelax();
            }
            Item item;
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
            }
            if (item.function) {
                item.function(item.context);
            } else {
                runInContext(item.resume, this);
            }
        }
    }

    const std::size_t threadCount_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Item> items_;
    std::atomic<std::size_t> queued_{0};  // a hint for spinning workers
    int sleepers_ = 0;                     // guarded by mutex_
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
