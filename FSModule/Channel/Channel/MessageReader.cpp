/*
 * Cuts a byte stream from a socket into messages, as a state machine that can stop after any byte.
 * `next` goes from header to destination or pool regions, and `fill` moves the bytes for each
 * stage, taking them from the staging buffer before it calls `receive`. Progress is kept in
 * members, so when `fill` returns false, a later `next` enters the same stage at the same byte.
 * `socketReadable` has to come between, since `fill` stops receiving once the socket is empty or
 * the budget is spent.
 */
#include "FSModule/Channel/Channel/MessageReader.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "FSModule/Common/Loggers.h"
#include "Platform/Base/SpinPolicy.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKChannel {

// The budget starts full, so the first `next` may receive without a preceding `socketReadable`.
MessageReader::MessageReader(MessageLimits limits, std::ptrdiff_t maxBodyRegion, DestinationProvider destinations)
    : limits_(limits),
      maxBodyRegion_(maxBodyRegion),
      destinations_(std::move(destinations)),
      staging_(std::make_unique<std::byte[]>(kStagingSize)),
      budget_(limits.bytesPerEvent) {}

// A body cut off partway leaves its region here; with none in progress the pointer is null and
// `give` ignores it.
MessageReader::~MessageReader() { ReceiveBufferPool::shared().give(region_); }

// Runs once per header, while `remaining_` is still the whole body length. If `destination_` stays
// null, the body goes to pool regions.
void MessageReader::chooseDestination() {
    if (!destinations_ || remaining_ <= 0 || header_.unique == 0 || header_.error != 0) {
        return;
    }
    auto destination = destinations_(header_);
    if (destination && destination->size() >= static_cast<std::size_t>(remaining_)) {
        destination_ = std::move(destination);
        destinationFilled_ = 0;
    }
}

std::optional<DiscontiguousData> MessageReader::next(int socket) {
    for (;;) {
        if (headerFilled_ < sizeof header_) {
            if (!fill(socket, std::as_writable_bytes(std::span(&header_, 1)), headerFilled_)) {
                return std::nullopt;
            }
            if (header_.len > limits_.maxMessageLength) {
                Logger::channel().error("Message of %d bytes refused: longer than the %d bytes a peer may send",
                                        header_.len, limits_.maxMessageLength);
                throw Foundation::POSIXError(EBADMSG);
            }
            message_ = DiscontiguousData(Data(std::as_bytes(std::span(&header_, 1))));
            // `len` counts the header; a `len` of 16 or less means no body.
            remaining_ = static_cast<std::ptrdiff_t>(header_.len) - static_cast<std::ptrdiff_t>(sizeof header_);
            chooseDestination();
        }
        if (destination_) {
            const auto length = static_cast<std::size_t>(remaining_);
            std::byte* start = nullptr;
            bool complete = false;
            // Every write into the caller's memory happens in here, under the
            // destination's lock: once its request has revoked it, this
            // reports so instead.
            const bool held = destination_->withBytes([&](std::span<std::byte> bytes) {
                start = bytes.data();
                complete = fill(socket, bytes.first(length), destinationFilled_);
            });
            // `destination_` is kept, so the next call resumes at `destinationFilled_`. The
            // request can revoke it in between, as its lock is not held then.
            if (held && !complete) {
                return std::nullopt;
            }
            if (held) {
                // The destination outlives the message by its request's word:
                // nothing to release.
                message_.append(Data(start, length, Data::Deallocator::none()));
                remaining_ = 0;
            } else {
                // Bytes already written there have left the stream, so only the rest is still to
                // come: of a 4096-byte body with 1000 filled, 3096 go through pool regions. They
                // must be read although nobody wants them, or the next header would be read from
                // the middle of this body.
                remaining_ -= static_cast<std::ptrdiff_t>(destinationFilled_);
                dropping_ = true;
            }
            destination_.reset();
        }
        for (;;) {
            if (region_.bytes == nullptr) {
                if (remaining_ <= 0) {
                    break;
                }
                // With a limit of 65536, a body of 150000 bytes arrives in regions of 65536, 65536
                // and 18928.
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
            // Emptying `region_` first hands its memory over, so the destructor cannot give it
            // back a second time, and makes the loop take a new region or finish.
            message_.append(ReceiveBufferPool::shared().wrap(std::exchange(region_, {}), regionSize_));
        }
        headerFilled_ = 0;
        auto message = std::exchange(message_, DiscontiguousData());
        if (!std::exchange(dropping_, false)) {
            return message;
        }
    }
}

bool MessageReader::moreWaiting(int socket) const {
    if (stagedBegin_ < stagedEnd_) {
        return true;
    }
    if (socketSeenEmpty_) {
        return false;
    }
    int waiting = 0;
    return ::ioctl(socket, FIONREAD, &waiting) != 0 || waiting > 0;
}

// `filled` refers to the caller's member, which is how progress outlives a false return.
bool MessageReader::fill(int socket, std::span<std::byte> buffer, std::size_t& filled) {
    while (filled < buffer.size()) {
        const std::size_t wanted = buffer.size() - filled;
        // Staged bytes arrived before those still in the socket, so they must be used up first to
        // keep the stream in order.
        if (stagedBegin_ < stagedEnd_) {
            const std::size_t count = std::min(wanted, stagedEnd_ - stagedBegin_);
            std::memcpy(buffer.data() + filled, staging_.get() + stagedBegin_, count);
            stagedBegin_ += count;
            filled += count;
            continue;
        }
        // This also keeps empty buffers away from `receive`, where a `recv` of zero bytes would
        // pass for end of stream.
        if (budget_ == 0) {
            // This report's share is spent: the source reports the socket
            // readable again, after the other sources have had their turn.
            socketMayHaveMore_ = false;
        }
        if (!socketMayHaveMore_) {
            return false;
        }
        if (wanted >= kStagingSize) {
            // A large body: straight into its region, no copy. Its sender
            // is most likely still writing, so a short receive is no sign
            // of an empty socket here: only EAGAIN is.
            const auto into = buffer.subspan(filled, std::min(wanted, budget_));
            std::size_t got = receive(socket, into);
            if (got == 0 && lastReceive_ >= kStreamingReceive) {
                // The sender was streaming: its next piece is usually a few
                // microseconds away, much closer than another readiness
                // report. Wait that long, not more.
                Base::pollFor(Base::SpinPolicy::process().streamGap, [&] {
                    got = receive(socket, into);
                    return got != 0;
                });
            }
            // A zero stored here prevents another wait until a direct receive again brings at
            // least `kStreamingReceive` bytes.
            lastReceive_ = got;
            filled += got;
            budget_ -= got;
            socketSeenEmpty_ = got == 0;
            if (got == 0) {
                socketMayHaveMore_ = false;
            }
        } else {
            // Staging is empty here, so overwriting it loses nothing. If a 4112-byte reply is
            // waiting alone, asking for 8192 brings it whole: 16 bytes go to the header and 4096
            // to the body with no second receive.
            const std::size_t asked = std::min(kStagingSize, budget_);
            const std::size_t got = receive(socket, std::span(staging_.get(), asked));
            stagedBegin_ = 0;
            stagedEnd_ = got;
            budget_ -= got;
            socketSeenEmpty_ = got < asked;
            if (got < asked) {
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
        // Zero from `recv` is end of stream, whereas this method's own zero means nothing has
        // arrived yet.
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
