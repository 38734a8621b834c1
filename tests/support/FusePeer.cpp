/*
 * Plays the FUSE process's side of a stream socket: it cuts the incoming bytes into requests and
 * writes replies and notifications back. `receive` builds each request with `readExactly`, first
 * the header and then the body whose length the header gives. Everything sent ends in `sendRaw`,
 * whose lock keeps messages from different threads apart. A test can drive the peer itself or let
 * `serve` run a handler on a thread of its own. `close` ends that thread before the descriptor is
 * given up, and the destructor relies on it.
 */
#include "FusePeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace Vornex::Testing {

using ZKChannel::fuse_in_header;
using ZKChannel::fuse_out_header;

Bytes countingBytes(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    // Values wrap after 255: a first value of 250 and a count of 8 give 250 to 255, then 0 and 1.
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::byte>(static_cast<std::uint8_t>(first + i));
    }
    return bytes;
}

Bytes concat(std::initializer_list<std::span<const std::byte>> parts) {
    Bytes bytes;
    for (auto part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

void FuseRequest::checkRange(std::size_t offset, std::size_t count) const {
    // The offset is tested first so that the subtraction can't wrap, and no sum is formed that
    // could overflow. For a 10-byte body, offset 8 and count 4 leave 2 bytes, so it throws.
    if (offset > body.size() || body.size() - offset < count) {
        throw std::out_of_range("FuseRequest: record beyond the request's body");
    }
}

FusePeer::FusePeer() {
    int ends[2];
    // A stream keeps no message boundaries, so requests have to be cut by their `len` field. Until
    // `takeModuleEnd` is called, this object owns both ends.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    peerEnd_ = ends[0];
    moduleEnd_ = ends[1];
}

FusePeer::FusePeer(int peerEnd) : peerEnd_(peerEnd) {
    if (peerEnd_ < 0) {
        throw std::invalid_argument("FusePeer: no descriptor to take over");
    }
}

FusePeer::~FusePeer() {
    // Joins the serving thread first, so it can't use members that are being destroyed. The
    // module's end is closed here only if nobody took it.
    close();
    if (moduleEnd_ >= 0) {
        ::close(moduleEnd_);
    }
}

int FusePeer::takeModuleEnd() {
    if (moduleEnd_ < 0) {
        throw std::logic_error("FusePeer: the module's end was already taken");
    }
    // Ownership passes to the caller. The -1 left behind keeps the destructor from closing the
    // descriptor and makes a second call throw.
    return std::exchange(moduleEnd_, -1);
}

// Fills the buffer completely or throws. The one exception is a stream that ends before the first
// byte while `atStart` is set: that is reported through `endOfStream`.
void FusePeer::readExactly(std::byte* buffer, std::size_t count, std::chrono::milliseconds timeout, bool atStart,
                           bool& endOfStream) {
    if (peerEnd_ < 0) {
        throw std::logic_error("FusePeer: closed");
    }
    // One deadline covers the whole count, so data trickling in doesn't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t filled = 0;
    while (filled < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{peerEnd_, POLLIN, 0};
        // A passed deadline becomes a wait of 0, because a negative timeout would make `poll`
        // block without limit. Bytes already waiting are still read.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::system_error(errno, std::generic_category(), "FusePeer: poll");
        }
        if (ready == 0) {
            throw std::runtime_error("FusePeer: timed out waiting for the module");
        }
        // May return fewer bytes than asked, so the loop goes on from `filled`.
        const ssize_t got = ::read(peerEnd_, buffer + filled, count - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == ECONNRESET) {
            endOfStream = true;  // the module's end went away with bytes unread
        } else if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "FusePeer: read");
        }
        if (got <= 0 || endOfStream) {
            // The module may close between requests, but an end after some bytes, or in place of
            // an announced body, means a request was cut off.
            if (atStart && filled == 0) {
                endOfStream = true;
                return;
            }
            throw std::runtime_error("FusePeer: end of stream inside a request");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::optional<FuseRequest> FusePeer::receive(std::chrono::milliseconds timeout) {
    FuseRequest request{};
    bool endOfStream = false;
    readExactly(reinterpret_cast<std::byte*>(&request.header), sizeof(fuse_in_header), timeout, true, endOfStream);
    if (endOfStream) {
        return std::nullopt;
    }
    // `len` counts the header too, so a smaller value would wrap the subtraction below into a huge
    // body size.
    if (request.header.len < sizeof(fuse_in_header)) {
        throw std::runtime_error("FusePeer: request with len " + std::to_string(request.header.len) +
                                 " below its header's size");
    }
    request.body.resize(request.header.len - sizeof(fuse_in_header));
    // The time limit starts anew for the body, so one call may take up to twice `timeout`. A
    // request without a body asks for 0 bytes and returns at once.
    readExactly(request.body.data(), request.body.size(), timeout, false, endOfStream);
    return request;
}

void FusePeer::waitForEndOfStream(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Whatever the module still sends is read and thrown away, because the end of the stream shows
    // only after the pending bytes.
    std::byte sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{peerEnd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready == 0) {
            throw std::runtime_error("FusePeer: the module did not close its end");
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "FusePeer: poll");
        }
        const ssize_t got = ::read(peerEnd_, sink, sizeof sink);
        // A reset counts as closing too: the module's end is gone either way.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return;
        }
        if (got < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "FusePeer: read");
        }
    }
}

Bytes FusePeer::header(std::uint32_t len, std::int32_t error, std::uint64_t unique) {
    fuse_out_header header{};
    header.len = len;
    header.error = error;
    header.unique = unique;
    return bytesOf(header);
}

void FusePeer::reply(std::uint64_t unique, std::span<const std::byte> payload, std::int32_t error) {
    // The length on the wire covers the header and the payload together.
    const auto len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + payload.size());
    // Header and payload go out as one buffer in one call, so no other thread's message can land
    // between them.
    sendRaw(concat({header(len, error, unique), payload}));
}

void FusePeer::replyError(std::uint64_t unique, std::int32_t error) { reply(unique, {}, error); }

void FusePeer::notify(std::uint32_t code, std::span<const std::byte> payload) {
    // A `unique` of 0 belongs to no request and marks a notification, whose code travels in the
    // `error` field.
    reply(0, payload, static_cast<std::int32_t>(code));
}

void FusePeer::sendRaw(std::span<const std::byte> bytes) {
    // Held until the last byte is out, since `send` may take only part of the buffer and another
    // message in the gap would break the stream.
    std::lock_guard guard(writeMutex_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns writing to a closed end into an error, which is thrown below, where
        // SIGPIPE would otherwise end the test process.
        const ssize_t count = ::send(peerEnd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw std::system_error(errno, std::generic_category(), "FusePeer: send");
        }
        sent += static_cast<std::size_t>(count);
    }
}

void FusePeer::serve(Handler handler) {
    // A thread that has finished stays joinable until `close` joins it, so a second call throws
    // even after serving has ended.
    if (server_.joinable()) {
        throw std::logic_error("FusePeer: already serving");
    }
    // The thread owns the handler but uses this object through `this`, so the peer must outlive
    // it; the join in `close` sees to that.
    server_ = std::thread([this, handler = std::move(handler)] {
        try {
            for (;;) {
                // No time limit: the module may be idle for as long as a test likes.
                auto request = receive(std::chrono::hours(24));
                if (!request) {
                    return;
                }
                handler(*this, *request);
            }
        } catch (const std::exception&) {
            // The peer was closed under the server, or the module went away
            // while a reply was being written: serving ends.
        }
    });
}

// Can be called again: each step checks whether there is still something to shut down, join or
// close.
void FusePeer::close() {
    // Wakes the serving thread (its reads see end of stream) before the
    // descriptor goes away under it. A handler that closes the peer ends its
    // own thread: that one is joined later, by the destructor.
    if (peerEnd_ >= 0) {
        ::shutdown(peerEnd_, SHUT_RDWR);
    }
    // A thread can't join itself, so a call from inside the handler skips this.
    if (server_.joinable() && server_.get_id() != std::this_thread::get_id()) {
        server_.join();
    }
    if (peerEnd_ >= 0) {
        ::close(peerEnd_);
        peerEnd_ = -1;
    }
}

}  // namespace Vornex::Testing
