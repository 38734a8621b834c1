#pragma once
// An asynchronous stream: a first-in first-out channel between any number of
// producers and one consumer. Its buffer is unbounded, or keeps only the
// newest `bufferLimit` unread elements (`makeStream(limit)`: a producer that
// must never wait and a consumer that may fall behind without bound).
//
//     auto [stream, continuation] = AsyncStream<int>::makeStream();
//     continuation.yield(1);            // never waits
//     continuation.finish();            // or finish(std::make_exception_ptr(...))
//     auto iterator = stream.makeAsyncIterator();
//     std::optional<int> next = co_await iterator.next();   // 1, then nothing
//
// Producer side (`Continuation`, copyable, any thread): `yield` appends an
// element and never waits (in a full bounded buffer it drops the oldest
// unread element, and says so); `finish()` ends the stream, `finish(error)` ends it
// with an error. Elements yielded after the end are dropped, and so is a
// second finish. When the last copy of the continuation goes away the stream
// finishes by itself: nobody can yield any more, so the consumer must not
// wait for ever.
//
// Consumer side (`AsyncStream`, `Iterator`): `co_await iterator.next()`
// returns the next element, suspending while the buffer is empty. After the
// end it returns every element yielded before the end, then nothing (or, for
// `finish(error)`, throws the error once and returns nothing afterwards). The
// waiting consumer is resumed on the executor it suspended on; the producer
// only schedules it, after dropping the stream's lock. The wait does not react
// to cancellation of the waiting task.
//
// Single consumer: one task at a time may wait in `next()`. The stream and
// its iterators share one buffer, so several iterators may take turns, but a
// second task calling `next()` while another one waits is a fatal stop. Share
// one consumer between tasks by wrapping its iterator in a
// `ZKFoundation::SendableAsyncIterator`, which serialises the calls. When the
// stream and all its iterators are gone, buffered elements are destroyed and
// later yields are dropped.

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/UnfairLock.h"

namespace Concurrency {

template <class Element>
class AsyncStream {
    struct State;
    class NextAwaiter;

    // The suspended consumer, handed its element (or end, or error) directly.
    struct Waiter {
        std::optional<Element> element;
        std::exception_ptr error;
        std::coroutine_handle<> handle;
        std::shared_ptr<Job> job;
        Executor* executor = nullptr;

        void schedule() {
            Executor* target = executor;
            target->enqueue({handle, std::move(job)});  // this node may be gone after this
        }
    };

    struct State {
        UnfairLock lock;
        std::deque<Element> buffer;
        std::size_t bufferLimit = std::numeric_limits<std::size_t>::max();
        bool finished = false;      // no more elements are accepted
        bool consumerGone = false;  // stream and iterators are all gone
        std::exception_ptr error;   // the end's error, not yet delivered
        Waiter* waiter = nullptr;

        void finish(std::exception_ptr endError) {
            Waiter* woken = nullptr;
            {
                std::lock_guard guard(lock);
                if (finished) {
                    return;
                }
                finished = true;
                if (waiter) {
                    // A waiting consumer means an empty buffer: the end is next.
                    woken = std::exchange(waiter, nullptr);
                    woken->error = std::move(endError);
                } else {
                    error = std::move(endError);
                }
            }
            if (woken) {
                woken->schedule();
            }
        }
    };

    // The last copy of the continuation finishes the stream.
    struct Producer {
        explicit Producer(std::shared_ptr<State> s) : state(std::move(s)) {}
        Producer(const Producer&) = delete;
        Producer& operator=(const Producer&) = delete;
        ~Producer() { state->finish(nullptr); }
        std::shared_ptr<State> state;
    };

    // The last consumer handle drops what nobody can read any more.
    struct Consumer {
        explicit Consumer(std::shared_ptr<State> s) : state(std::move(s)) {}
        Consumer(const Consumer&) = delete;
        Consumer& operator=(const Consumer&) = delete;
        std::shared_ptr<State> state;
        ~Consumer() {
            std::deque<Element> dropped;
            std::lock_guard guard(state->lock);
            state->consumerGone = true;
            dropped.swap(state->buffer);
        }
    };

public:
    /// What `yield` did with its element.
    enum class YieldResult {
        enqueued,
        /// Enqueued, and the oldest unread element was dropped to make room.
        droppedOldest,
        /// Dropped: the stream has ended or nobody can read it any more.
        terminated,
    };

    class Continuation {
    public:
        /// Appends `element`; never waits. Dropped after the end.
        YieldResult yield(Element element) const {
            State& state = *producer_->state;
            Waiter* woken = nullptr;
            std::optional<Element> dropped;  // destroyed after the lock
            {
                std::lock_guard guard(state.lock);
                if (state.finished || state.consumerGone) {
                    return YieldResult::terminated;
                }
                if (state.waiter) {
                    woken = std::exchange(state.waiter, nullptr);
                    woken->element.emplace(std::move(element));
                } else {
                    if (state.buffer.size() >= state.bufferLimit) {
                        dropped.emplace(std::move(state.buffer.front()));
                        state.buffer.pop_front();
                    }
                    state.buffer.push_back(std::move(element));
                }
            }
            if (woken) {
                woken->schedule();
            }
            return dropped ? YieldResult::droppedOldest : YieldResult::enqueued;
        }

        /// Ends the stream: the consumer gets what was yielded before, then the end.
        void finish() const { producer_->state->finish(nullptr); }

        /// Ends the stream with `error`, which the consumer gets after the
        /// elements yielded before.
        void finish(std::exception_ptr error) const { producer_->state->finish(std::move(error)); }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<Producer> producer) : producer_(std::move(producer)) {}
        std::shared_ptr<Producer> producer_;
    };

    class Iterator {
    public:
        /// `co_await next()`: the next element, or nothing at the end (after
        /// an error end: throws it once). Suspends while the buffer is empty.
        NextAwaiter next() const { return NextAwaiter(consumer_); }

    private:
        friend class AsyncStream;
        explicit Iterator(std::shared_ptr<Consumer> consumer) : consumer_(std::move(consumer)) {}
        std::shared_ptr<Consumer> consumer_;
    };

    struct Pair {
        AsyncStream stream;
        Continuation continuation;
    };

    /// A new, empty stream with an unbounded buffer, and its producer side.
    static Pair makeStream() { return makeStream(std::numeric_limits<std::size_t>::max()); }

    /// A new, empty stream that keeps the newest `bufferLimit` (at least 1)
    /// unread elements, and its producer side.
    static Pair makeStream(std::size_t bufferLimit) {
        auto state = std::make_shared<State>();
        state->bufferLimit = std::max<std::size_t>(1, bufferLimit);
        return Pair{AsyncStream(std::make_shared<Consumer>(state)), Continuation(std::make_shared<Producer>(state))};
    }

    Iterator makeAsyncIterator() const { return Iterator(consumer_); }

private:
    class [[nodiscard]] NextAwaiter {
    public:
        explicit NextAwaiter(std::shared_ptr<Consumer> consumer) : consumer_(std::move(consumer)) {}

        bool await_ready() const noexcept { return false; }

        bool await_suspend(std::coroutine_handle<> handle) {
            State& state = *consumer_->state;
            std::lock_guard guard(state.lock);
            if (!state.buffer.empty()) {
                waiter_.element.emplace(std::move(state.buffer.front()));
                state.buffer.pop_front();
                return false;
            }
            if (state.finished) {
                waiter_.error = std::exchange(state.error, nullptr);
                return false;
            }
            if (state.waiter) {
                Base::fatalError("AsyncStream: next() awaited by two tasks at once");
            }
            waiter_.handle = handle;
            waiter_.job = currentJobReference();
            waiter_.executor = currentExecutor() ? currentExecutor() : &globalExecutor();
            state.waiter = &waiter_;
            return true;
        }

        std::optional<Element> await_resume() {
            if (waiter_.error) {
                std::rethrow_exception(std::exchange(waiter_.error, nullptr));
            }
            return std::move(waiter_.element);
        }

    private:
        std::shared_ptr<Consumer> consumer_;  // keeps the buffer alive while waiting
        Waiter waiter_;
    };

    explicit AsyncStream(std::shared_ptr<Consumer> consumer) : consumer_(std::move(consumer)) {}

    std::shared_ptr<Consumer> consumer_;
};

}  // namespace Concurrency
