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
            Base::fatalError("AsyncTaskQueue active");
        }
        active = true;
        // The worker holds only the consumer end, never the queue.
        (void)Concurrency::spawn(
            [items = SendableAsyncIterator<Item>(channel_.stream.makeAsyncIterator())] { return work(items); });
    });
}

void AsyncTaskQueue::submit(bool barrier, Task<void> operation) {
    channel_.continuation.yield(Item{barrier || mode_ == Mode::serial, std::move(operation)});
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
    channel_.continuation.yield(Item{true, resolveWhenRun(promise)});
    return waitFor(std::move(future));
}

Task<void> AsyncTaskQueue::work(SendableAsyncIterator<Item> items) {
    std::optional<Item> item = co_await items.next();
    while (item) {
        if (item->barrier) {
            co_await std::move(item->operation);
            item = co_await items.next();
            continue;
        }
        // A run of non-barrier items: each starts as a child as soon as it is
        // taken; the run ends at a barrier or at the end of the channel, and
        // the group waits for every child before that barrier runs.
        std::optional<Item> after;
        co_await Concurrency::withTaskGroup<void>([&](Concurrency::TaskGroup<void>& group) -> Task<void> {
            group.addTask([operation = std::move(item->operation)]() mutable { return std::move(operation); });
            for (;;) {
                std::optional<Item> next = co_await items.next();
                if (!next || next->barrier) {
                    after = std::move(next);
                    co_return;
                }
                group.addTask([operation = std::move(next->operation)]() mutable { return std::move(operation); });
            }
        });
        item = std::move(after);
    }
}

}  // namespace ZKFoundation
