#include "FSModule/Channel/Channel/MessageReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Platform/Foundation/POSIXError.h"

namespace ZKChannel {

MessageReader::MessageReader(std::ptrdiff_t maxBodyRegion)
    : maxBodyRegion_(maxBodyRegion), staging_(std::make_unique<std::byte[]>(kStagingSize)) {}

MessageReader::~MessageReader() { ReceiveBufferPool::shared().give(region_); }

std::optional<DiscontiguousData> MessageReader::next(int socket) {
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
            regionSize_ = static_cast<std::size_t>(std::min(remaining_, maxBodyRegion_));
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

bool MessageReader::fill(int socket, std::span<std::byte> buffer, std::size_t& filled) {
    while (filled < buffer.size()) {
        const std::size_t wanted = buffer.size() - filled;
        if (stagedBegin_ < stagedEnd_) {
            const std::size_t count = std::min(wanted, stagedEnd_ - stagedBegin_);
            std::memcpy(buffer.data() + filled, staging_.get() + stagedBegin_, count);
            stagedBegin_ += count;
            filled += count;
            continue;
        }
        if (!socketMayHaveMore_) {
            return false;
        }
        if (wanted >= kStagingSize) {
            // A large body: straight into its region, no copy. Its sender
            // is most likely still writing, so a short receive is no sign
            // of an empty socket here: only EAGAIN is.
            std::size_t got = receive(socket, buffer.subspan(filled));
            if (got == 0 && lastReceive_ >= kStreamingReceive) {
                // The sender was streaming: its next piece is usually a few
                // microseconds away, much closer than another readiness
                // report. Wait that long, not more.
                const auto deadline = std::chrono::steady_clock::now() + kStreamingWait;
                while (got == 0 && std::chrono::steady_clock::now() < deadline) {
                    got = receive(socket, buffer.subspan(filled));
                }
            }
            lastReceive_ = got;
            filled += got;
            if (got == 0) {
                socketMayHaveMore_ = false;
            }
        } else {
            const std::size_t got = receive(socket, std::span(staging_.get(), kStagingSize));
            stagedBegin_ = 0;
            stagedEnd_ = got;
            if (got < kStagingSize) {
                socketMayHaveMore_ = false;
            }
        }
    }
    return true;
}

std::size_t MessageReader::receive(int socket, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            throw Foundation::POSIXError(EBADMSG);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            throw Foundation::POSIXError(errno);
        }
    }
}

}  // namespace ZKChannel
