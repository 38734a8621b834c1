#include "FSModule/Channel/Channel/SocketTransportMedium.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "FSModule/Channel/Channel/MessageReader.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Common/Loggers.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKChannel {

namespace {

constexpr const char* kReadQueueLabel = "com.orvane.vornex.queue.sockettransportmedium.read";
constexpr const char* kWriteQueueLabel = "com.orvane.vornex.queue.sockettransportmedium.write";

// The regions of one write as the socket takes them, and how far it got.
struct Outgoing {
    explicit Outgoing(DiscontiguousData data) : data(std::move(data)) {
        const auto& regions = this->data.regions();
        parts.reserve(regions.size());
        for (const auto& region : regions) {
            const auto bytes = region->bytes();
            parts.push_back(iovec{const_cast<std::byte*>(bytes.data()), bytes.size()});
        }
    }

    /// Sends what is left, with as few system calls as the socket allows
    /// (one, unless its buffer fills up): 0 once all is out, or the errno
    /// that stopped it (EAGAIN with MSG_DONTWAIT when the socket is full).
    int send(int socket, int flags) {
        while (first < parts.size()) {
            msghdr message{};
            message.msg_iov = parts.data() + first;
            message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
            ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | flags);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            while (first < parts.size() && static_cast<std::size_t>(sent) >= parts[first].iov_len) {
                sent -= static_cast<ssize_t>(parts[first].iov_len);
                ++first;
            }
            if (first < parts.size()) {
                parts[first].iov_base = static_cast<std::byte*>(parts[first].iov_base) + sent;
                parts[first].iov_len -= static_cast<std::size_t>(sent);
            }
        }
        return 0;
    }

    DiscontiguousData data;  // keeps the regions alive
    std::vector<iovec> parts;
    std::size_t first = 0;
    std::optional<Concurrency::CheckedContinuation<void>> done;  // a write that waits in the outbox
};

// Resumes the writer of `write`, which may then release it at once: taken
// out first, the continuation does not live in what it frees.
void finish(Outgoing& write, int error) {
    const auto done = std::move(*write.done);
    if (error == 0) {
        done.resume();
    } else {
        done.resume(std::make_exception_ptr(Foundation::POSIXError(error)));
    }
}

}  // namespace

SocketTransportMedium::SocketTransportMedium(int socketHandle, MessageLimits limits)
    : socketHandle_(socketHandle),
      limits_(limits),
      readQueue_(Dispatch::DispatchQueue::create(kReadQueueLabel)),
      readSource_(Dispatch::DispatchSourceRead::create(socketHandle, readQueue_,
                                                       Dispatch::DispatchSourceRead::Delivery::immediateWhenIdle)),
      writeQueue_(Dispatch::DispatchQueue::create(kWriteQueueLabel)),
      outbox_(std::make_shared<Outbox>()),
      deactivating_(std::make_shared<std::atomic<bool>>(false)),
      shutDown_(std::make_shared<std::atomic<bool>>(false)) {}

SocketTransportMedium::~SocketTransportMedium() {
    // Never deactivated: the socket still belongs to us.
    stop([socket = socketHandle_] { ::close(socket); });
}

void SocketTransportMedium::shutDown() {
    if (deactivating_->load()) {
        return;  // already shut down, and the descriptor may be closed
    }
    // Flagged first: the end of stream the reader sees after this is ours.
    shutDown_->store(true);
    // A send blocked on a full socket returns EPIPE now, and so does every
    // later one; a receive returns end of stream. The descriptor stays ours
    // until `deactivate` closes it.
    ::shutdown(socketHandle_, SHUT_RDWR);
}

bool SocketTransportMedium::stop(std::function<void()> cancelHandler) {
    if (deactivating_->exchange(true)) {
        return false;
    }
    shutDown_->store(true);
    // The peer learns at once that we are gone, and an event running now
    // ends at its next receive. Shut down before cancelling: once cancelled,
    // the handler may close the descriptor at any moment and its number may
    // be reused.
    ::shutdown(socketHandle_, SHUT_RDWR);
    readSource_->setCancelHandler(std::move(cancelHandler));
    // Last: the cancel handler may let the caller go on and release us.
    readSource_->cancel();
    return true;
}

void SocketTransportMedium::activate(ReadHandler readHandler) {
    // The handler holds the source; cancelling the source drops the handler
    // and with it the cycle.
    readSource_->setEventHandler([socket = socketHandle_, source = readSource_, shutDown = shutDown_,
                                  handler = std::move(readHandler),
                                  reader = std::make_shared<MessageReader>(limits_, kMaxBodyRegion,
                                                                           std::move(destinations_))] {
        reader->socketReadable();
        for (int delivered = 0;; ++delivered) {
            if (delivered == kMaxMessagesPerEvent) {
                // Only what is already received; the source calls again
                // while the socket holds more.
                reader->stopReceiving();
            }
            std::optional<DiscontiguousData> message;
            try {
                message = reader->next(socket);
            } catch (...) {
                // The stream has lost its message boundaries (or its peer):
                // nothing after this can be framed. Stay quiet until cancelled.
                source->suspend();
                if (!shutDown->load()) {  // not ended by our own shutdown
                    handler(ReadResult::failure(std::current_exception()), DeliveringThread::free);
                }
                return;
            }
            if (!message) {
                return;  // the rest comes with a later event
            }
            handler(ReadResult::success(std::move(*message)),
                    reader->moreWaiting(socket) ? DeliveringThread::busy : DeliveringThread::free);
        }
    });
    readSource_->activate();
}

void SocketTransportMedium::receiveBodiesInto(DestinationProvider destinations) {
    destinations_ = std::move(destinations);
}

struct SocketTransportMedium::Outbox {
    std::mutex mutex;
    bool sending = false;              // one thread sends at a time
    std::deque<Outgoing*> waiting;     // in order; only while `sending`
};

Concurrency::Task<void> SocketTransportMedium::write(DiscontiguousData data) {
    Outgoing write(std::move(data));
    bool mine = false;
    {
        std::lock_guard lock(outbox_->mutex);
        mine = !outbox_->sending;
        outbox_->sending = true;
    }
    if (mine) {
        const int error = write.send(socketHandle_, MSG_DONTWAIT);
        if (error != EAGAIN) {
            passOn();
            if (error != 0) {
                throw Foundation::POSIXError(error);
            }
            co_return;
        }
    }
    // The socket is full, or another write is going out: this one waits its
    // turn in the outbox without holding its thread, and goes out from the
    // write queue (first, when it was begun here). The peer may take its
    // time or never read again; `shutDown` ends the wait.
    co_await Concurrency::withCheckedThrowingContinuation<void>([&](Concurrency::CheckedContinuation<void> done) {
        write.done = std::move(done);
        std::unique_lock lock(outbox_->mutex);
        if (mine) {
            outbox_->waiting.push_front(&write);
        } else {
            outbox_->waiting.push_back(&write);
            if (outbox_->sending) {
                return;  // the sender takes it in turn
            }
            outbox_->sending = true;  // the sender finished meanwhile
        }
        lock.unlock();
        drainOnWriteQueue();
    });
}

void SocketTransportMedium::passOn() {
    std::unique_lock lock(outbox_->mutex);
    if (outbox_->waiting.empty()) {
        outbox_->sending = false;
        return;
    }
    lock.unlock();
    drainOnWriteQueue();
}

void SocketTransportMedium::drainOnWriteQueue() {
    writeQueue_->async([outbox = outbox_, socket = socketHandle_] {
        for (;;) {
            Outgoing* write = nullptr;
            {
                std::lock_guard lock(outbox->mutex);
                if (outbox->waiting.empty()) {
                    outbox->sending = false;
                    return;
                }
                write = outbox->waiting.front();
                outbox->waiting.pop_front();
            }
            // Blocks while the peer does not read; a shutdown ends it.
            finish(*write, write->send(socket, 0));  // `write` may be gone from here on
        }
    });
}

Concurrency::Task<void> SocketTransportMedium::deactivate() {
    co_await Concurrency::withCheckedThrowingContinuation<void>([this](Concurrency::CheckedContinuation<void> done) {
        // The cancel handler runs on the read queue after any running event
        // handler has returned. Once it may have run, the awaiting frame may
        // be gone: nothing here touches it.
        const bool stopped = stop([socket = socketHandle_, done] {
            if (::close(socket) == 0) {
                Logger::channel().info("socket closed");
                done.resume();
            } else {
                done.resume(std::make_exception_ptr(Foundation::POSIXError(errno)));
            }
        });
        if (!stopped) {
            done.resume(std::make_exception_ptr(Foundation::POSIXError(EBADF)));
        }
    });
}

}  // namespace ZKChannel
