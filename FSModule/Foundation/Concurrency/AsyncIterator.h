#pragma once
// `SendableAsyncIterator` turns one asynchronous iterator (whose `next()` is
// awaited for the next element, nothing at the end, or an error) into a value
// that many tasks may copy and call at once. Copies share the wrapped iterator
// behind an `AsyncProtected` box: calls are admitted one at a time in arrival
// order, so the wrapped iterator never sees overlapping calls (an
// `AsyncStream` iterator, for one, allows a single waiting consumer), each
// element goes to exactly one caller, and once the wrapped iterator has
// reported its end every later call returns nothing at once without asking it
// again. An error of the wrapped iterator passes to that caller unchanged and
// does not end the iteration: the next call asks the wrapped iterator again.
//
// A caller waiting for its turn is not released by its own cancellation; a
// cancellation reaches the wrapped iterator's step only through the calling
// task.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "FSModule/Foundation/Concurrency/AsyncProtected.h"
#include "Platform/Concurrency/Task.h"

namespace ZKFoundation {

template <class Element>
class SendableAsyncIterator {
public:
    /// Wraps `iterator`, whose `next()` is awaitable and gives
    /// `std::optional<Element>` (nothing at the end); it may throw.
    template <class Iterator>
    explicit SendableAsyncIterator(Iterator iterator)
        : produce_([box = std::make_shared<AsyncProtected<Box<Iterator>>>(Box<Iterator>{std::move(iterator), false})] {
              return step(box);
          }) {}

    /// `co_await next()`: the next element, or nothing once the wrapped
    /// iterator has ended. Suspends while earlier callers are served.
    Concurrency::Task<std::optional<Element>> next() const { return produce_(); }

private:
    template <class Iterator>
    struct Box {
        Iterator iterator;
        bool finished;
    };

    template <class Iterator>
    static Concurrency::Task<std::optional<Element>> step(std::shared_ptr<AsyncProtected<Box<Iterator>>> box) {
        co_return co_await box->withLock([](Box<Iterator>& shared) -> Concurrency::Task<std::optional<Element>> {
            if (shared.finished) {
                co_return std::nullopt;
            }
            std::optional<Element> element = co_await shared.iterator.next();
            if (!element) {
                shared.finished = true;
            }
            co_return element;
        });
    }

    std::function<Concurrency::Task<std::optional<Element>>()> produce_;
};

}  // namespace ZKFoundation
