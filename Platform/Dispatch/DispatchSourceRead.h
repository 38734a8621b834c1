#pragma once
// Read sources: run an event handler on a serial queue while a descriptor is
// readable.
//
// Delivery is level-triggered and never overlaps: when the descriptor is
// readable (data, end of stream or an error condition), the event handler is
// queued once on the source's queue; only after it has returned is the
// descriptor looked at again, so while bytes remain unread the handler runs
// again, and it stops when the descriptor has been drained. The handler is
// expected to read from the descriptor; one that reads nothing at end of
// stream is called again and again until the source is cancelled. A source
// that cannot deliver (suspended, or its handler waiting for or running on a
// worker) has its descriptor taken out of the epoll thread's watch, at the
// latest when it is next reported, so a readable descriptor never keeps that
// thread busy.
//
// One epoll thread serves every source of the process. It starts with the
// first source and ends with the last, so a process with no sources has
// neither the thread nor its two descriptors. How it hands an event on is the
// source's `Delivery`: queued on the source's queue (the handler runs on a
// worker thread and may block), or, for a handler that never waits, run right
// there on the epoll thread whenever the queue is idle, which saves a thread
// hand-off (and its wake-up) per event; such a source stays watched through
// its deliveries, so an event costs no system call beyond the handler's own.
//
// The descriptor belongs to the caller and must stay open until the cancel
// handler runs (closing it there is the usual pattern).

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace Dispatch {

class DispatchSourceRead {
public:
    enum class Delivery {
        /// The event handler always runs on a worker thread of the queue.
        queued,
        /// The epoll thread runs the event handler itself while the queue is
        /// idle (still as an item of the queue: serial with its other items),
        /// and queues it otherwise. Such a handler must never wait: it reads
        /// what the descriptor holds without blocking and returns; every other
        /// source waits while it runs.
        immediateWhenIdle,
    };

    /// A new, inactive source on `fd` delivering to `queue`. `fd` must be a
    /// descriptor epoll can watch (socket, pipe, ...). Any thread.
    static std::shared_ptr<DispatchSourceRead> create(int fd, std::shared_ptr<DispatchQueue> queue,
                                                      Delivery delivery = Delivery::queued);

    DispatchSourceRead(const DispatchSourceRead&) = delete;
    DispatchSourceRead& operator=(const DispatchSourceRead&) = delete;

    /// Letting go of the last reference cancels the source (see `cancel`);
    /// its cancel handler still runs.
    ~DispatchSourceRead();

    /// The handler runs on the source's queue, one event at a time. Setting it
    /// while active affects the next event. Ignored once cancelled. The source
    /// drops it after cancellation, so it may hold the source. Any thread.
    void setEventHandler(std::function<void()> handler);

    /// The handler runs once on the source's queue after `cancel`, after any
    /// running event handler has returned. Ignored once cancelled. Any thread.
    void setCancelHandler(std::function<void()> handler);

    /// Starts delivering (unless suspended). Later calls do nothing. Any
    /// thread.
    void activate();

    /// Counted: events are held back until every `suspend` has been matched
    /// by a `resume`; a running handler finishes. A `resume` without a
    /// matching `suspend` is a fatal stop. Any thread.
    void suspend();
    void resume();

    /// Stops the source: no event handler starts after this returns, the
    /// descriptor is no longer watched, and the cancel handler is queued on
    /// the source's queue, where it runs after any running event handler has
    /// returned. Works the same on an inactive or suspended source (the
    /// cancel handler is not held back, so a caller waiting for it cannot
    /// wait for ever). Later calls do nothing. Any thread.
    void cancel();

    bool isCancelled() const;

private:
    struct State;
    explicit DispatchSourceRead(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace Dispatch
