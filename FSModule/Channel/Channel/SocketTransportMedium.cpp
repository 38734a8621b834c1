#include "FSModule/Channel/Channel/SocketTransportMedium.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// Sends every region, in order, with as few system calls as the socket
// allows (one, unless its buffer fills up).
void sendAll(int socket, const std::vector<DiscontiguousData::RegionRef>& regions) {
    std::vector<iovec> parts;
    parts.reserve(regions.size());
    for (const auto& region : regions) {
        const auto bytes = region->bytes();
        parts.push_back(iovec{const_cast<std::byte*>(bytes.data()), bytes.size()});
    }
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Foundation::POSIXError(errno);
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
}

}  // namespace

SocketTransportMedium::SocketTransportMedium(int socketHandle, MessageLimits limits)
    : socketHandle_(socketHandle),
      limits_(limits),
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
    readSource_->setEventHandler([socket = socketHandle_, source = readSource_, deactivating = deactivating_,
                                  handler = std::move(readHandler),
                                  reader = std::make_shared<MessageReader>(limits_, kMaxBodyRegion)] {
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
    writeQueue_->sync([&] { sendAll(socketHandle_, data.regions()); });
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
