#include "FSModule/Channel/Channel/SocketTransportMedium.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "FSModule/Channel/Channel/ReceiveBufferPool.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Common/Loggers.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKChannel {

namespace {

constexpr const char* kReadQueueLabel = "com.orvane.vornex.queue.sockettransportmedium.read";
constexpr const char* kWriteQueueLabel = "com.orvane.vornex.queue.sockettransportmedium.write";

void sendFully(int socket, std::span<const std::byte> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
        } else if (errno != EINTR) {
            throw Foundation::POSIXError(errno);
        }
    }
}

}  // namespace

/// Frames messages out of a byte stream that arrives in pieces of any size.
/// Used only by the read source's handler, one call at a time.
class SocketTransportMedium::MessageReader {
public:
    MessageReader() = default;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;
    ~MessageReader() { ReceiveBufferPool::shared().give(region_); }

    /// Reads what `socket` holds now and returns the next complete message,
    /// or nothing when the socket has no more bytes for the moment (what was
    /// read of the message is kept for the next call). Throws
    /// `Foundation::POSIXError`: EBADMSG at end of stream (the peer is gone,
    /// possibly in the middle of a message), a failed read's errno.
    std::optional<DiscontiguousData> next(int socket) {
        if (headerFilled_ < sizeof header_) {
            if (!fill(socket, std::as_writable_bytes(std::span(&header_, 1)), headerFilled_)) {
                return std::nullopt;
            }
            message_ = DiscontiguousData(Data(std::as_bytes(std::span(&header_, 1))));
            // `len` counts the header; a `len` of 16 or less means no body.
            remaining_ = static_cast<std::ptrdiff_t>(header_.len) - static_cast<std::ptrdiff_t>(sizeof header_);
        }
        for (;;) {
            if (region_.bytes == nullptr) {
                if (remaining_ <= 0) {
                    break;
                }
                regionSize_ = static_cast<std::size_t>(std::min(remaining_, kMaxBodyRegion));
                region_ = ReceiveBufferPool::shared().take(regionSize_);
                if (region_.bytes == nullptr) {
                    throw Foundation::POSIXError(ENOMEM);
                }
                remaining_ -= static_cast<std::ptrdiff_t>(regionSize_);
                regionFilled_ = 0;
            }
            if (!fill(socket, std::span(region_.bytes, regionSize_), regionFilled_)) {
                return std::nullopt;
            }
            message_.append(ReceiveBufferPool::shared().wrap(std::exchange(region_, {}), regionSize_));
        }
        headerFilled_ = 0;
        return std::exchange(message_, DiscontiguousData());
    }

private:
    // Continues filling `buffer` from byte `filled`: true once it is full,
    // false when the socket has nothing more for now.
    static bool fill(int socket, std::span<std::byte> buffer, std::size_t& filled) {
        while (filled < buffer.size()) {
            const ssize_t got = ::recv(socket, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
            if (got > 0) {
                filled += static_cast<std::size_t>(got);
            } else if (got == 0) {
                throw Foundation::POSIXError(EBADMSG);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            } else if (errno != EINTR) {
                throw Foundation::POSIXError(errno);
            }
        }
        return true;
    }

    fuse_out_header header_{};
    std::size_t headerFilled_ = 0;
    DiscontiguousData message_;  // the header and the body regions filled so far
    ReceiveBufferPool::Buffer region_;  // the body region being filled
    std::size_t regionSize_ = 0;
    std::size_t regionFilled_ = 0;
    std::ptrdiff_t remaining_ = 0;  // body bytes not yet given a region
};

SocketTransportMedium::SocketTransportMedium(int socketHandle)
    : socketHandle_(socketHandle),
      readQueue_(Dispatch::DispatchQueue::create(kReadQueueLabel)),
      readSource_(Dispatch::DispatchSourceRead::create(socketHandle, readQueue_,
                                                       Dispatch::DispatchSourceRead::Delivery::immediateWhenIdle)),
      writeQueue_(Dispatch::DispatchQueue::create(kWriteQueueLabel)),
      deactivating_(std::make_shared<std::atomic<bool>>(false)) {}

SocketTransportMedium::~SocketTransportMedium() {
    // Never deactivated: the socket still belongs to us.
    stop([socket = socketHandle_] { ::close(socket); });
}

bool SocketTransportMedium::stop(std::function<void()> cancelHandler) {
    if (deactivating_->exchange(true)) {
        return false;
    }
    // A read waiting for the rest of a message would otherwise wait as long
    // as the peer likes, and the cancel handler with it. Shut down before
    // cancelling: once cancelled, the handler may close the descriptor at
    // any moment and its number may be reused.
    ::shutdown(socketHandle_, SHUT_RDWR);
    readSource_->setCancelHandler(std::move(cancelHandler));
    // Last: the cancel handler may let the caller go on and release us.
    readSource_->cancel();
    return true;
}

void SocketTransportMedium::activate(ReadHandler readHandler) {
    // The handler holds the source; cancelling the source drops the handler
    // and with it the cycle.
    readSource_->setEventHandler([socket = socketHandle_, source = readSource_, deactivating = deactivating_,
                                  handler = std::move(readHandler), reader = std::make_shared<MessageReader>()] {
        for (int delivered = 0; delivered < kMaxMessagesPerEvent; ++delivered) {
            std::optional<DiscontiguousData> message;
            try {
                message = reader->next(socket);
            } catch (...) {
                // The stream has lost its message boundaries (or its peer):
                // nothing after this can be framed. Stay quiet until cancelled.
                source->suspend();
                if (!deactivating->load()) {  // not ended by our own shutdown
                    handler(ReadResult::failure(std::current_exception()));
                }
                return;
            }
            if (!message) {
                return;  // the rest comes with a later event
            }
            handler(ReadResult::success(std::move(*message)));
        }
    });
    readSource_->activate();
}

Concurrency::Task<void> SocketTransportMedium::write(DiscontiguousData data) {
    writeQueue_->sync([&] {
        for (const auto& region : data.regions()) {
            sendFully(socketHandle_, region->bytes());
        }
    });
    co_return;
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
