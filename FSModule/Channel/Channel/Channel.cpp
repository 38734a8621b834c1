#include "FSModule/Channel/Channel/Channel.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "FSModule/Common/Loggers.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKChannel {

namespace {

constexpr std::ptrdiff_t kHeaderSize = sizeof(fuse_out_header);

/// The POSIX error a reply's (negated) error number stands for: the number
/// itself when the host defines it, ENXIO otherwise. Shared, so that the
/// layers above read its code without throwing it.
std::exception_ptr posixErrorForReply(std::int32_t number) {
    const bool isCode = number > 0 && ::strerrorname_np(number) != nullptr;
    return Foundation::POSIXError::shared(isCode ? number : ENXIO);
}

/// Whether a failed write says the peer closed its end or stopped reading.
bool peerIsGone(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Foundation::POSIXError& error) {
        return error.code() == EPIPE || error.code() == ECONNRESET;
    } catch (...) {
        return false;
    }
}

}  // namespace

class Channel::Writer {
public:
    explicit Writer(Channel& channel) : channel_(channel) {
        const bool counted = channel_.writers_.withLock([&](Writers& writers) {
            if (!channel_.open_.load()) {
                return false;
            }
            ++writers.count;
            return true;
        });
        if (!counted) {
            throw Error(Error::notConnected);
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        // Decide under the lock, resolve after it.
        auto waiting = channel_.writers_.withLock([](Writers& writers) {
            return --writers.count == 0 ? std::exchange(writers.whenNone, {}) : std::vector<Signal::Promise>{};
        });
        for (const auto& promise : waiting) {
            promise.resolve();
        }
    }

private:
    Channel& channel_;
};

Concurrency::Task<void> Channel::writersLeft() {
    std::shared_ptr<Signal> none;
    writers_.withLock([&](Writers& writers) {
        if (writers.count != 0) {
            auto pair = Signal::makeFuture();
            none = std::move(pair.future);
            writers.whenNone.push_back(std::move(pair.promise));
        }
    });
    if (none) {
        co_await none->wait();
    }
}

// Operations submitted to `queue_` hold the channel by plain pointer: the
// queue's worker may keep a finished operation around until its next item,
// and a strong reference there would keep an abandoned channel (and its
// socket) alive. The submitting coroutine holds `self` until its operation
// has finished, which is all the lifetime the operation needs.

const char* Channel::Error::what() const noexcept {
    switch (case_) {
        case fuse: return "fuse";
        case closed: return "closed";
        case notConnected: return "notConnected";
        case unexpectedState: return "unexpectedState";
    }
    return "Channel.Error";
}

std::optional<Channel::MessageType> Channel::MessageType::classify(const fuse_out_header& header) noexcept {
    if (header.unique != 0) {
        if (header.error == std::numeric_limits<std::int32_t>::min()) {
            return std::nullopt;  // its negation does not fit
        }
        return reply(header.unique, -header.error);
    }
    if (header.error < 0) {
        return std::nullopt;  // not a notification code
    }
    return notification(fuse_notify_code{static_cast<std::uint32_t>(header.error)});
}

Channel::Channel(std::unique_ptr<TransportMedium> transportMedium, std::size_t maxUnreadNotifications)
    : transportMedium_(std::move(transportMedium)),
      replyPromises_(ReplyPromises{}),
      notificationStream_(Notifications::makeStream(maxUnreadNotifications)) {}

Channel::~Channel() = default;

Concurrency::Task<void> Channel::open() {
    auto self = shared_from_this();
    auto operation = [this]() -> Concurrency::Task<void> {
        if (state_ != State::initialized) {
            throw Error(Error::unexpectedState);
        }
        state_ = State::open;
        open_.store(true);
        // Held weakly: a channel released by everyone else drops what comes.
        transportMedium_->receiveBodiesInto([weak = weak_from_this()](const fuse_out_header& header) {
            auto channel = weak.lock();
            return channel ? channel->destinationFor(header) : nullptr;
        });
        transportMedium_->activate([weak = weak_from_this()](TransportMedium::ReadResult delivery,
                                                             TransportMedium::DeliveringThread thread) {
            if (auto channel = weak.lock()) {
                channel->receive(std::move(delivery), thread);
            }
        });
        co_return;
    };
    co_await queue_.sync(true, std::move(operation));
}

Concurrency::Task<void> Channel::close() {
    auto self = shared_from_this();
    // The barrier below waits for the writes in progress, and a peer that has
    // stopped reading its socket holds them for ever: the connection ends
    // first, so they fail at once (as requests closed while waiting). Only
    // an open channel's: `close` out of turn changes nothing.
    if (open_.exchange(false)) {
        transportMedium_->shutDown();
    }
    // A writer still at work is registered and writing (the shutdown cuts
    // its write short): it finishes before the transport is released.
    co_await writersLeft();
    auto markClosing = [this]() -> Concurrency::Task<void> {
        if (state_ != State::open) {
            throw Error(Error::unexpectedState);
        }
        state_ = State::closing;  // from here on `process` and `send` refuse
        co_return;
    };
    co_await queue_.sync(true, std::move(markClosing));
    const auto closed = std::make_exception_ptr(Error(Error::closed));
    try {
        co_await transportMedium_->deactivate();
    } catch (...) {
        // The channel stays closing, but nothing will answer its requests.
        failWaiting(closed, false);
        throw;
    }
    failWaiting(closed, false);
    notificationStream_.continuation.finish();
    auto markClosed = [this]() -> Concurrency::Task<void> {
        state_ = State::closed;
        co_return;
    };
    co_await queue_.sync(true, std::move(markClosed));
}

Concurrency::Task<Reply> Channel::process(const Request& request, Concurrency::Duration /*timeout*/) {
    return process(request.unique(), request.data(), nullptr);
}

Concurrency::Task<Reply> Channel::process(const Request& request, std::span<std::byte> replyBody) {
    return process(request.unique(), request.data(), std::make_shared<ReceiveDestination>(replyBody));
}

Concurrency::Task<Reply> Channel::process(std::uint64_t unique, DiscontiguousData data,
                                          std::shared_ptr<ReceiveDestination> destination) {
    auto self = shared_from_this();
    // However this call ends (also when its frame is destroyed unfinished),
    // the reader is done with the caller's memory before the caller goes on.
    struct Revoke {
        std::shared_ptr<ReceiveDestination> destination;
        ~Revoke() {
            if (destination) {
                destination->revoke();
            }
        }
    } const revoke{destination};
    auto pair = ZKFoundation::AsyncFuture<DiscontiguousData>::makeFuture();
    auto future = std::move(pair.future);
    {
        const Writer writer(*this);
        replyPromises_.withLock([&](ReplyPromises& promises) {
            if (promises.connectionLost) {
                std::rethrow_exception(promises.connectionLost);
            }
            const bool inserted = promises.waiting.emplace(unique, Waiting{pair.promise, destination}).second;
            Base::precondition(inserted, "A request is processed once");
        });
        try {
            co_await write(std::move(data));
        } catch (...) {
            replyPromises_.withLock([&](ReplyPromises& promises) { promises.waiting.erase(unique); });
            throw;
        }
    }
    // An error answer is passed on without being thrown: on some paths
    // (missing names, missing attributes) it is the usual answer.
    auto payload = co_await future->outcome();
    if (auto error = payload.exception()) {
        co_return Concurrency::Failure(std::move(error));
    }
    co_return Reply(unique, std::move(payload).get());
}

Concurrency::Task<void> Channel::send(const Message& message) { return send(message.data()); }

Concurrency::Task<void> Channel::send(DiscontiguousData data) {
    auto self = shared_from_this();
    const Writer writer(*this);
    co_await write(std::move(data));
}

Concurrency::Task<void> Channel::interrupt(const Request& /*message*/) { return interrupt(); }

Concurrency::Task<void> Channel::interrupt() {
    auto self = shared_from_this();
    auto operation = [this]() -> Concurrency::Task<void> {
        if (state_ != State::open) {
            throw Error(Error::notConnected);
        }
        co_return;
    };
    co_await queue_.sync(false, std::move(operation));
}

Concurrency::Task<void> Channel::write(DiscontiguousData data) {
    try {
        co_await transportMedium_->write(std::move(data));
    } catch (...) {
        // A write that `close` cut short failed because the channel closed,
        // not because of the peer.
        if (!open_.load()) {
            throw Error(Error::closed);
        }
        // A peer that is gone, or no longer reads, is the connection lost:
        // the request learns only that nobody is connected to answer it, as
        // when the reader sees the end of the stream first (which of the two
        // notices it first is a matter of timing).
        if (peerIsGone(std::current_exception())) {
            throw Foundation::POSIXError(ENOTCONN);
        }
        throw;
    }
}

void Channel::receive(TransportMedium::ReadResult delivery, TransportMedium::DeliveringThread thread) {
    if (!delivery.isSuccess()) {
        Logger::channel().error("Connection lost: %@", delivery.exception());
        // What ended the connection (end of stream, a message that cannot be
        // framed, a failed read) is the log's; a request only learns that
        // nobody is connected to answer it any more.
        failWaiting(std::make_exception_ptr(Foundation::POSIXError(ENOTCONN)), true);
        return;
    }
    route(delivery.get(), thread == TransportMedium::DeliveringThread::free);
}

void Channel::route(const DiscontiguousData& message, bool answerHere) {
    if (message.count() < kHeaderSize) {
        Logger::channel().error("Message of %d bytes dropped: shorter than its header", message.count());
        return;
    }
    const auto header = message.withUnsafeValue<fuse_out_header>(0, [](const fuse_out_header& value) { return value; });
    const auto type = MessageType::classify(header);
    if (!type) {
        Logger::channel().error("Message with unique id %d and error field %d dropped: it cannot be classified",
                                header.unique, header.error);
        // A reply nobody can read still answers its request: left waiting, the
        // request (which has no time limit) would never end.
        if (header.unique != 0) {
            if (auto promise = takeWaiting(header.unique)) {
                promise->resolveThrowing(Foundation::POSIXError(ENXIO));
            }
        }
        return;
    }
    if (type->kind == MessageType::Kind::notification) {
        const auto result =
            notificationStream_.continuation.yield(Notification(type->type, message[RangeFrom{kHeaderSize}]));
        if (result == Notifications::YieldResult::droppedOldest) {
            Logger::channel().error("Oldest unread notification dropped: the notifications are not being read");
        }
        return;
    }
    auto promise = takeWaiting(type->unique);
    if (!promise) {
        return;  // nobody waits for this id
    }
    auto outcome = type->error == 0
                       ? Outcome::success(message[RangeFrom{kHeaderSize}])
                       : Outcome::failure(posixErrorForReply(type->error));
    if (answerHere) {
        // The reader has nothing else to do: the request's caller goes on
        // here, with no other thread to wake (see the header).
        promise->resolveHere(std::move(outcome));
    } else {
        promise->resolve(std::move(outcome));
    }
}

std::shared_ptr<ReceiveDestination> Channel::destinationFor(const fuse_out_header& header) {
    return replyPromises_.withLock([&](ReplyPromises& promises) -> std::shared_ptr<ReceiveDestination> {
        const auto found = promises.waiting.find(header.unique);
        return found == promises.waiting.end() ? nullptr : found->second.destination;
    });
}

std::optional<Channel::Promise> Channel::takeWaiting(std::uint64_t unique) {
    return replyPromises_.withLock([&](ReplyPromises& promises) -> std::optional<Promise> {
        auto found = promises.waiting.find(unique);
        if (found == promises.waiting.end()) {
            return std::nullopt;
        }
        auto taken = std::move(found->second.promise);
        promises.waiting.erase(found);
        return taken;
    });
}

void Channel::failWaiting(std::exception_ptr error, bool lost) {
    // Decide under the lock, resolve after it.
    auto waiting = replyPromises_.withLock([&](ReplyPromises& promises) {
        if (lost && !promises.connectionLost) {
            promises.connectionLost = error;
        }
        return std::exchange(promises.waiting, {});
    });
    for (auto& [unique, each] : waiting) {
        each.promise.resolve(ZKFoundation::AsyncFuture<DiscontiguousData>::Outcome::failure(error));
    }
}

}  // namespace ZKChannel
