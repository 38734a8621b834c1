#include "FSModule/Channel/Channel/SocketTransportMedium.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Common/Loggers.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKChannel {

namespace {

constexpr const char* kReadQueueLabel = "com.orvane.vornex.queue.sockettransportmedium.read";
constexpr const char* kWriteQueueLabel = "com.orvane.vornex.queue.sockettransportmedium.write";

// Fills `buffer` from `socket`: end of stream is EBADMSG (the peer is gone,
// possibly in the middle of a message), a failed read its errno.
void readFully(int socket, std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(socket, buffer.data() + filled, buffer.size() - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            throw Foundation::POSIXError(EBADMSG);
        } else if (errno != EINTR) {
            throw Foundation::POSIXError(errno);
        }
    }
}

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

SocketTransportMedium::SocketTransportMedium(int socketHandle)
    : socketHandle_(socketHandle),
      readQueue_(Dispatch::DispatchQueue::create(kReadQueueLabel)),
      readSource_(Dispatch::DispatchSourceRead::create(socketHandle, readQueue_)),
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
    readSource_->setEventHandler(
        [socket = socketHandle_, source = readSource_, deactivating = deactivating_,
         handler = std::move(readHandler)] {
            auto outcome = ReadResult::catchingSync([&] { return read(socket); });
            if (!outcome.isSuccess()) {
                // The stream has lost its message boundaries (or its peer):
                // nothing after this can be framed. Stay quiet until cancelled.
                source->suspend();
                if (deactivating->load()) {
                    return;  // ended by our own shutdown, not by the peer
                }
            }
            handler(std::move(outcome));
        });
    readSource_->activate();
}

DiscontiguousData SocketTransportMedium::read(int socket) {
    DiscontiguousData message(ofType<fuse_out_header>, false, [&](std::span<std::byte> header) {
        readFully(socket, header);
    });
    const auto header = message.withUnsafeValue<fuse_out_header>(0, [](const fuse_out_header& value) { return value; });
    // `len` counts the header; a `len` of 16 or less means no body.
    std::ptrdiff_t remaining = static_cast<std::ptrdiff_t>(header.len) - static_cast<std::ptrdiff_t>(sizeof header);
    while (remaining > 0) {
        const auto count = std::min(remaining, kMaxBodyRegion);
        message.append(count, false, [&](std::span<std::byte> body) { readFully(socket, body); });
        remaining -= count;
    }
    return message;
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
