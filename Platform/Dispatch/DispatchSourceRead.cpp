#include "Platform/Dispatch/DispatchSourceRead.h"

#include <mutex>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Dispatch/Reactor.h"

namespace Dispatch {

// Lock order: a source's mutex, then its queue's, then the worker pool's.
//
// The descriptor is watched so that the epoll thread hears about it only
// while the source could take the event at once; it must never be woken again
// and again by a readable descriptor whose source cannot deliver. A source
// that delivers on the epoll thread keeps a level-triggered watch through its
// deliveries: when the handler returns, the next wait reports the descriptor
// again if bytes remain, without a system call per event. It leaves the epoll
// set only when it cannot take the next event right away: a delivery handed
// to a worker, suspension, cancellation. A source that always delivers on a
// worker watches for one report at a time, which silences the descriptor at
// each report by itself, and enables it again once the handler has returned
// (one call per event, beside a thread hand-off that costs far more).
struct DispatchSourceRead::State final : ReactorTarget, std::enable_shared_from_this<State> {
    State(int fd, std::shared_ptr<DispatchQueue> queue, Delivery delivery)
        : fd(fd), queue(std::move(queue)), delivery(delivery) {}

    const int fd;
    const std::shared_ptr<DispatchQueue> queue;
    const Delivery delivery;

    enum class InFlight {
        none,
        onEpollThread,  // running inline, or about to find out whether it can
        onQueue,        // queued for a worker, or running there
    };

    mutable std::mutex mutex;
    std::shared_ptr<Reactor> reactor;  // held until cancelled
    std::uint64_t id = 0;
    std::shared_ptr<const std::function<void()>> eventHandler;
    std::function<void()> cancelHandler;
    bool activated = false;
    bool cancelled = false;
    unsigned suspendCount = 0;
    InFlight inFlight = InFlight::none;
    // The kernel's side of the watch, as last set.
    bool inSet = false;        // in the epoll set
    bool armed = false;        // in the set and able to report (not a spent one-shot watch)
    bool watchedOnce = false;  // a first watch that fails is a fatal stop

    Reactor::Reports reports() const {
        return delivery == Delivery::queued ? Reactor::Reports::once : Reactor::Reports::whileReadable;
    }

    bool running() const { return activated && !cancelled && suspendCount == 0; }

    // With `mutex` held: arms the descriptor while the source could take its
    // next event at once, disarms it otherwise. During an inline delivery the
    // watch stays armed: the epoll thread is busy with the handler and looks
    // again only after it has returned.
    void settle() {
        const bool wanted = running() && inFlight != InFlight::onQueue;
        if (wanted && !armed) {
            const int error = reactor->watch(fd, id, reports(), inSet);
            if (error == 0) {
                inSet = armed = true;
                watchedOnce = true;
            } else if (!watchedOnce) {
                Base::fatalError("Dispatch read source cannot watch its descriptor");
            }
            // A failure later means the descriptor was closed under the
            // source: nothing more can be delivered.
        } else if (!wanted && armed) {
            reactor->unwatch(fd);
            inSet = armed = false;
        }
    }

    void readable() override {
        const bool tryInline = delivery == Delivery::immediateWhenIdle;
        {
            std::lock_guard lock(mutex);
            if (reports() == Reactor::Reports::once) {
                armed = false;  // a one-shot watch falls silent with its report
            }
            if (!running() || inFlight != InFlight::none) {
                // The source cannot take the event: suspended (which leaves
                // the watch to be stopped here, at its first report) or
                // cancelled since the report was collected. Resuming arms the
                // descriptor again.
                settle();
                return;
            }
            inFlight = tryInline ? InFlight::onEpollThread : InFlight::onQueue;
        }
        if (tryInline) {
            if (queue->runIfIdle([this] { deliver(); })) {
                return;
            }
            // The queue is busy: the handler waits there for a worker. The
            // descriptor must be silent before this thread waits again.
            std::lock_guard lock(mutex);
            inFlight = InFlight::onQueue;
            settle();
        }
        queue->async([self = shared_from_this()] { self->deliver(); });
    }

    // On the queue.
    void deliver() {
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                inFlight = InFlight::none;
                return;
            }
            handler = eventHandler;
        }
        if (handler && *handler) {
            (*handler)();
        }
        handler.reset();
        std::lock_guard lock(mutex);
        inFlight = InFlight::none;
        settle();
    }

    void cancel() {
        std::shared_ptr<Reactor> released;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
            cancelled = true;
            reactor->withdraw(fd, id, inSet);
            inSet = armed = false;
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
    state_->settle();
}

void DispatchSourceRead::suspend() {
    // The watch stays as it is: a suspension that no data meets costs no
    // system call, and the epoll thread takes the descriptor out of its set
    // at the first report it cannot deliver.
    std::lock_guard lock(state_->mutex);
    ++state_->suspendCount;
}

void DispatchSourceRead::resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->suspendCount == 0) {
        Base::fatalError("Over-resume of a dispatch source");
    }
    --state_->suspendCount;
    state_->settle();
}

void DispatchSourceRead::cancel() { state_->cancel(); }

bool DispatchSourceRead::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace Dispatch
