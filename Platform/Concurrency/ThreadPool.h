#pragma once
// The pool behind `globalExecutor()` (internal to the task runtime; tests
// make pools of their own).
//
// A fixed set of worker threads, one per processor the process may use,
// sharing one FIFO queue, plus one "next" slot per worker:
//
// - Work scheduled from outside the pool (a socket reader resolving a reply,
//   a timer) goes to the shared queue.
// - Work scheduled by a worker while it runs an item (a task resuming the
//   task that waits for it, a child starting) goes to that worker's slot and
//   runs on the same thread as soon as the current item returns: no lock on
//   the shared queue, no other thread woken, warm caches. Scheduling again
//   while the slot is full moves the older item to the back of the shared
//   queue.
// - A worker runs at most `maxSlotRun` slot items in a row, then moves what
//   is in its slot to the shared queue, so that two tasks resuming each
//   other cannot keep it from the shared work.
// - A slot item must not wait long behind an item that keeps its thread
//   (runs on, or blocks). Other workers take it when it has stayed in place
//   a while: a spinning worker after a few microseconds, and one sleeping
//   worker (the watcher) that wakes every `watchPeriod` while slots are in
//   use.
//
// Liveness: an occupied slot is eventually run by its owner, a spinner or
// the watcher while one worker is free. The owner runs it when its item
// returns. Otherwise, whenever a slot is filled and no worker spins, a
// sleeper is asked to watch; a watcher keeps watching while any slot is
// occupied, and one that takes shared work (or a slot item) passes the
// watch on to another sleeper before it runs it; a spinner that finds
// nothing sleeps and becomes the watcher. Sleepers count themselves before
// they look at the slots and fillers after they fill one, so one of the two
// always sees the other. A free worker is therefore always spinning,
// watching, or asked to watch.
//
// Waking a sleeping thread costs both sides several microseconds (far more
// in a virtual machine), so a worker polls briefly before it sleeps, only a
// few poll at a time (idle workers must not take the processors from threads
// with real work), and a sleeper is woken only when no spinner will take the
// item. How long and how many is the process's `SpinPolicy`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Concurrency/Executor.h"

namespace Concurrency::detail {

class ThreadPool final : public Executor {
public:
    struct Configuration {
        std::size_t threadCount = 2;
        /// How long an idle worker polls before it sleeps, and how many may
        /// poll at once (0: none).
        std::chrono::nanoseconds spinBudget{0};
        int maxSpinning = 0;
        /// How long a slot item may wait behind a busy worker before the
        /// watcher takes it.
        std::chrono::nanoseconds watchPeriod = std::chrono::milliseconds(2);
        /// How many slot items a worker runs in a row before it turns to the
        /// shared queue.
        int maxSlotRun = 32;

        /// The process's pool: one worker per usable processor (at least
        /// two), polling as the process's `SpinPolicy` says.
        static Configuration forProcess();
    };

    /// Starts `configuration.threadCount` workers.
    explicit ThreadPool(const Configuration& configuration);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    /// Stops the pool (see `stop`).
    ~ThreadPool() override;

    void enqueue(ScheduledResume item) override;
    void enqueueCallback(void (*function)(void*), void* context);

    /// Runs what is scheduled (and what that work schedules) to the end,
    /// then ends the workers and joins them: a worker ends once the shared
    /// queue and every slot are empty. Work scheduled from outside the pool
    /// after `stop` began may never run. Call from outside the pool; it
    /// returns once every item has returned. Later calls do nothing.
    void stop();

    std::size_t threadCount() const noexcept { return configuration_.threadCount; }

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
    /// to take stale slot items. Returns the item to run, or nothing when
    /// the pool stops.
    std::optional<Item> sleep(std::size_t index);

    void look(Sighting& seen) const;
    /// Takes an item that is in the same slot as in `seen` (not the caller's own).
    std::optional<Item> stealStale(const Sighting& seen, std::size_t index);
    bool anyOccupied() const;

    const Configuration configuration_;
    std::unique_ptr<Worker[]> workers_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Item> items_;               // guarded by mutex_
    std::atomic<std::size_t> queued_{0};   // items_.size(), a hint for spinners
    std::atomic<int> sleepers_{0};         // changed under mutex_
    std::atomic<int> spinning_{0};
    std::atomic<bool> watching_{false};    // a watcher sleeps (changed under mutex_)
    bool watchRequested_ = false;          // guarded by mutex_
    std::atomic<bool> stopping_{false};    // set under mutex_
};

}  // namespace Concurrency::detail
