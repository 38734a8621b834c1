#pragma once
// The global pool behind `globalExecutor()` (internal to the task runtime).
//
// A fixed set of worker threads, one per core, sharing one FIFO queue, plus
// one "next" slot per worker:
//
// - Work scheduled from outside the pool (a socket reader resolving a reply,
//   a timer) goes to the shared queue.
// - Work scheduled by a worker while it runs an item (a task resuming the
//   task that waits for it, a child starting) goes to that worker's slot and
//   runs on the same thread as soon as the current item returns: no lock on
//   the shared queue, no other thread woken, warm caches. Scheduling again
//   while the slot is full moves the older item to the shared queue.
// - A slot item must not wait long behind an item that keeps its thread
//   (runs on, or blocks). Other workers take it when it has stayed in place
//   a while: a spinning worker after a few microseconds, and one sleeping
//   worker (the watcher) that wakes every `kWatchPeriod` while slots are in
//   use.
//
// Waking a sleeping thread costs both sides several microseconds (far more
// in a virtual machine), so a worker spins briefly before it sleeps, only a
// few spin at a time (idle workers must not take the processors from threads
// with real work), and a sleeper is woken only when no spinner will take the
// item.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Concurrency/Executor.h"

namespace Concurrency::detail {

class ThreadPool final : public Executor {
public:
    /// How long a slot item may wait behind a busy worker before the watcher
    /// takes it.
    static constexpr std::chrono::milliseconds kWatchPeriod{2};
    /// How many slot items a worker runs in a row before it turns to the
    /// shared queue, so that two tasks resuming each other cannot keep it.
    static constexpr int kMaxSlotRun = 32;

    /// Starts `threadCount` detached workers; the pool is never destroyed.
    explicit ThreadPool(std::size_t threadCount);

    void enqueue(ScheduledResume item) override;
    void enqueueCallback(void (*function)(void*), void* context);

    std::size_t threadCount() const noexcept { return threadCount_; }

private:
    struct Item {
        ScheduledResume resume;
        void (*function)(void*) = nullptr;
        void* context = nullptr;
    };

    struct Worker {
        std::mutex mutex;
        std::optional<Item> slot;  // guarded by `mutex`
        std::uint64_t fills = 0;   // guarded by `mutex`
        // The fill number of the item in the slot, 0 while it is empty:
        // written under `mutex`, read by other workers without it.
        std::atomic<std::uint64_t> occupant{0};

        /// With `mutex` held: empties the slot.
        std::optional<Item> takeLocked();
    };

    /// What a thief saw of the slots (`occupant` per worker); an item still
    /// there at the next look has waited at least that long.
    using Sighting = std::vector<std::uint64_t>;

    void schedule(Item item);
    void pushShared(Item item);
    /// With `mutex_` held: asks a sleeper to become the watcher, unless one
    /// is watching or asked already.
    void requestWatcher();
    void work(std::size_t index);
    void runSlot(Worker& self);
    static void run(Item& item, ThreadPool* pool);

    /// Spins while nothing is queued (when few others spin), taking a slot
    /// item that sits still between two of its looks.
    std::optional<Item> spin(std::size_t index);
    /// Sleeps until shared work arrives; as the watcher, wakes periodically
    /// to take stale slot items. Returns the item to run.
    Item sleep(std::size_t index);

    void look(Sighting& seen) const;
    /// Takes an item that is in the same slot as in `seen` (not the caller's own).
    std::optional<Item> stealStale(const Sighting& seen, std::size_t index);
    bool anyOccupied() const;

    const std::size_t threadCount_;
    const int maxSpinning_;
    std::unique_ptr<Worker[]> workers_;

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Item> items_;               // guarded by mutex_
    std::atomic<std::size_t> queued_{0};   // items_.size(), a hint for spinners
    std::atomic<int> sleepers_{0};         // changed under mutex_
    std::atomic<int> spinning_{0};
    std::atomic<bool> watching_{false};    // a watcher sleeps (changed under mutex_)
    bool watchRequested_ = false;          // guarded by mutex_
};

}  // namespace Concurrency::detail
