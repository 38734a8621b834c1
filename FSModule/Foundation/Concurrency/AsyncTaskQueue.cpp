#include "FSModule/Foundation/Concurrency/AsyncTaskQueue.h"

#include <optional>

#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {

using Concurrency::Task;

AsyncTaskQueue::AsyncTaskQueue(Mode mode, bool activate) : mode_(mode), channel_(Channel::makeStream()) {
    if (activate) {
        this->activate();
    }
}

AsyncTaskQueue::~AsyncTaskQueue() { channel_.continuation.finish(); }

void AsyncTaskQueue::activate() {
    active_.withLock([&](bool& active) {
        if (active) {
            Concurrency::fatalError("AsyncTaskQueue active");
        }
        active = true;
        occupancy_->withLock([](Occupancy& occupancy) { occupancy.active = true; });
        // The worker holds only the consumer end, never the queue.
        (void)Concurrency::spawn(
            [items = SendableAsyncIterator<Item>(channel_.stream.makeAsyncIterator()), occupancy = occupancy_] {
                return work(items, occupancy);
            });
    });
}

void AsyncTaskQueue::submit(bool barrier, Task<void> operation) {
    submitItem(Item{barrier || mode_ == Mode::serial, std::move(operation)});
}

// Counting and appending under one lock keeps the channel's order and the
// count in step: a direct `sync` decided after this call sees the item.
void AsyncTaskQueue::submitItem(Item item) {
    occupancy_->withLock([&](Occupancy& occupancy) {
        ++occupancy.queued;
        channel_.continuation.yield(std::move(item));
    });
}

std::optional<AsyncTaskQueue::DirectTicket> AsyncTaskQueue::DirectTicket::enter(const SharedOccupancy& occupancy) {
    // A cancelled caller goes through the worker, where the operation does
    // not see the caller's cancellation.
    if (Concurrency::isCancelled()) {
        return std::nullopt;
    }
    const bool entered = occupancy->withLock([](Occupancy& state) {
        if (!state.active || state.queued != 0) {
            return false;
        }
        ++state.direct;
        return true;
    });
    if (!entered) {
        return std::nullopt;
    }
    return DirectTicket(occupancy);
}

void AsyncTaskQueue::DirectTicket::release() noexcept {
    if (!occupancy_) {
        return;
    }
    auto done = occupancy_->withLock([](Occupancy& state) -> std::optional<Signal::Promise> {
        --state.direct;
        if (state.direct != 0) {
            return std::nullopt;
        }
        return std::exchange(state.directDone, std::nullopt);
    });
    occupancy_.reset();
    if (done) {
        done->resolve();
    }
}

Task<void> AsyncTaskQueue::waitForDirect(SharedOccupancy occupancy) {
    auto future = occupancy->withLock([](Occupancy& state) -> std::shared_ptr<Signal> {
        if (state.direct == 0) {
            return nullptr;
        }
        auto made = Signal::makeFuture();
        state.directDone = made.promise;
        return made.future;
    });
    if (future) {
        co_await future->wait();
    }
}

namespace {

using Signal = AsyncFuture<Concurrency::Void, Concurrency::Never>;

Task<void> resolveWhenRun(Signal::Promise promise) {
    promise.resolve();
    co_return;
}

Task<void> waitFor(std::shared_ptr<Signal> future) { co_await future->wait(); }

}  // namespace

Task<void> AsyncTaskQueue::wait() {
    auto [future, promise] = Signal::makeFuture();
    submitItem(Item{true, resolveWhenRun(promise)});
    return waitFor(std::move(future));
}

Task<void> AsyncTaskQueue::work(SendableAsyncIterator<Item> items, SharedOccupancy occupancy) {
    const auto leftQueue = [&occupancy] { occupancy->withLock([](Occupancy& state) { --state.queued; }); };
    std::optional<Item> item = co_await items.next();
    while (item) {
        if (item->barrier) {
            // Operations that ran directly were submitted before this barrier
            // (it blocks new ones from being counted), so it waits for them.
            co_await waitForDirect(occupancy);
            co_await std::move(item->operation);
            leftQueue();
            item = co_await items.next();
            continue;
        }
        // A run of non-barrier items: each starts as a child as soon as it is
        // taken; the run ends at a barrier or at the end of the channel, and
        // the group waits for every child before that barrier runs.
        std::optional<Item> after;
        co_await Concurrency::withTaskGroup<void>([&](Concurrency::TaskGroup<void>& group) -> Task<void> {
            group.addTask([operation = std::move(item->operation)]() mutable { return std::move(operation); });
            leftQueue();
            for (;;) {
                std::optional<Item> next = co_await items.next();
                if (!next || next->barrier) {
                    after = std::move(next);
                    co_return;
                }
                group.addTask([operation = std::move(next->operation)]() mutable { return std::move(operation); });
                leftQueue();
            }
        });
        item = std::move(after);
    }
}

}  // namespace ZKFoundation
