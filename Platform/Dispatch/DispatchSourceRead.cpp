#include "Platform/Dispatch/DispatchSourceRead.h"

#include <mutex>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Dispatch/Reactor.h"

namespace Dispatch {

// Lock order: a source's mutex, then its queue's, then the worker pool's.
struct DispatchSourceRead::State final : ReactorTarget, std::enable_shared_from_this<State> {
    State(int fd, std::shared_ptr<DispatchQueue> queue, Delivery delivery)
        : fd(fd), queue(std::move(queue)), delivery(delivery) {}

    const int fd;
    const std::shared_ptr<DispatchQueue> queue;
    const Delivery delivery;

    mutable std::mutex mutex;
    std::shared_ptr<Reactor> reactor;  // held until cancelled
    std::uint64_t id = 0;
    std::shared_ptr<const std::function<void()>> eventHandler;
    std::function<void()> cancelHandler;
    bool activated = false;
    bool cancelled = false;
    bool watched = false;     // added to the epoll set
    bool delivering = false;  // an event handler is queued or running
    unsigned suspendCount = 0;

    // With `mutex` held, when the source may deliver: watch for the next
    // readiness report.
    void arm() {
        const int error = reactor->watch(fd, id, !watched);
        if (error == 0) {
            watched = true;
        } else if (!watched) {
            Base::fatalError("Dispatch read source cannot watch its descriptor");
        }
        // A failed re-arm means the descriptor was closed under the source:
        // nothing more can be delivered.
    }

    bool mayArm() const { return activated && !cancelled && suspendCount == 0 && !delivering; }

    void readable() override {
        {
            std::lock_guard lock(mutex);
            if (!activated || cancelled || suspendCount > 0 || delivering) {
                return;  // resume or the running handler re-arms
            }
            delivering = true;
        }
        if (delivery == Delivery::immediateWhenIdle && queue->runIfIdle([this] { deliver(); })) {
            return;
        }
        queue->async([self = shared_from_this()] { self->deliver(); });
    }

    // On the queue.
    void deliver() {
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                delivering = false;
                return;
            }
            handler = eventHandler;
        }
        if (handler && *handler) {
            (*handler)();
        }
        handler.reset();
        std::lock_guard lock(mutex);
        delivering = false;
        if (mayArm()) {
            arm();
        }
    }

    void cancel() {
        std::shared_ptr<Reactor> released;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
            cancelled = true;
            reactor->withdraw(fd, id, watched);
            watched = false;
            released = std::move(reactor);
        }
        // The queue is serial: this runs after the event handler that may be
        // running now, and any delivery queued before it sees `cancelled`.
        queue->async([self = shared_from_this()] { self->finishCancel(); });
        // `released` may be the last hold on the reactor: its thread is
        // joined here, outside the source's lock.
    }

    // On the queue.
    void finishCancel() {
        std::function<void()> handler;
        std::shared_ptr<const std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            handler = std::move(cancelHandler);
            cancelHandler = nullptr;
            dropped = std::move(eventHandler);
        }
        // Handlers may hold the source; dropping them breaks such cycles.
        dropped.reset();
        if (handler) {
            handler();
        }
    }
};

std::shared_ptr<DispatchSourceRead> DispatchSourceRead::create(int fd, std::shared_ptr<DispatchQueue> queue,
                                                               Delivery delivery) {
    auto state = std::make_shared<State>(fd, std::move(queue), delivery);
    state->reactor = Reactor::acquire();
    state->id = state->reactor->enroll(std::weak_ptr<State>(state));
    return std::shared_ptr<DispatchSourceRead>(new DispatchSourceRead(std::move(state)));
}

DispatchSourceRead::DispatchSourceRead(std::shared_ptr<State> state) : state_(std::move(state)) {}

DispatchSourceRead::~DispatchSourceRead() { state_->cancel(); }

void DispatchSourceRead::setEventHandler(std::function<void()> handler) {
    // Shared, so that a delivery takes a reference instead of a copy; the
    // handler it replaces (or the refused one) is dropped after unlocking.
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::unique_lock lock(state_->mutex);
    if (!state_->cancelled) {
        std::swap(state_->eventHandler, shared);
    }
    lock.unlock();
}

void DispatchSourceRead::setCancelHandler(std::function<void()> handler) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cancelled) {
        std::swap(state_->cancelHandler, handler);
    }
    lock.unlock();
}

void DispatchSourceRead::activate() {
    std::lock_guard lock(state_->mutex);
    if (state_->activated || state_->cancelled) {
        return;
    }
    state_->activated = true;
    if (state_->mayArm()) {
        state_->arm();
    }
}

void DispatchSourceRead::suspend() {
    std::lock_guard lock(state_->mutex);
    ++state_->suspendCount;
}

void DispatchSourceRead::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->suspendCount == 0) {
        Base::fatalError("Over-resume of a dispatch source");
    }
    --state_->suspendCount;
    if (state_->mayArm()) {
        state_->arm();
    }
}

void DispatchSourceRead::cancel() { state_->cancel(); }

bool DispatchSourceRead::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace Dispatch
