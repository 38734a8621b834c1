#include "Support/Serve/Server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "Platform/Base/SpinPolicy.h"

namespace Serve {

using namespace ZKChannel;

namespace {

/// One read of the socket into `buffer` that does not wait: the bytes read,
/// 0 at end of stream, -1 with `errno` otherwise (EAGAIN: no byte yet). A
/// peer that closed its end with replies still unread resets the connection
/// instead of ending the stream (the module does so when it deactivates with
/// a request of its own unanswered, a statistics update): its end is gone
/// either way, so that is end of stream too.
ssize_t readNow(int socket, std::byte* buffer, std::size_t count) {
    for (;;) {
        const auto result = ::recv(socket, buffer, count, MSG_DONTWAIT);
        if (result >= 0) {
            return result;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == ECONNRESET ? 0 : -1;
    }
}

/// The same, waiting for bytes when there are none; with `waitFirst`, the
/// wait comes before the first read (the socket was just seen empty).
///
/// The wait is in poll(2), which only readability ends: a reader asleep in
/// read(2) on a stream socket is also woken each time the peer takes a reply
/// off that socket (its send room growing), one needless wake-up a request
/// on both sides.
ssize_t readSome(int socket, std::byte* buffer, std::size_t count, bool waitFirst) {
    for (;;) {
        if (!waitFirst) {
            const auto result = readNow(socket, buffer, count);
            if (result >= 0 || errno != EAGAIN) {
                return result;
            }
        }
        waitFirst = false;
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
            return -1;
        }
    }
}

/// Reads into `buffer` (room for `room` bytes) until it holds at least
/// `wanted`: the bytes read, fewer than `wanted` at end of stream or when a
/// read failed (`failed` set, `errno` saying why). `waitFirst` as in
/// `readSome`, for the first read.
std::size_t readAtLeast(int socket, std::byte* buffer, std::size_t wanted, std::size_t room, bool& failed,
                        bool waitFirst = false) {
    std::size_t done = 0;
    failed = false;
    while (done < wanted) {
        const auto got = readSome(socket, buffer + done, room - done, std::exchange(waitFirst, false));
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

/// Whether the file system answers `opcode` from names and attributes alone,
/// at once: no file data moves and nothing waits (a read, a write, an fsync
/// may take milliseconds).
bool isQuickOpcode(std::uint32_t opcode) {
    static constexpr fuse_opcode quick[] = {
        FUSE_LOOKUP,  FUSE_FORGET,    FUSE_GETATTR,    FUSE_READLINK, FUSE_MKNOD,    FUSE_MKDIR,
        FUSE_SYMLINK, FUSE_UNLINK,    FUSE_RMDIR,      FUSE_RENAME,   FUSE_LINK,     FUSE_OPEN,
        FUSE_RELEASE, FUSE_STATFS,    FUSE_GETXATTR,   FUSE_LISTXATTR, FUSE_OPENDIR, FUSE_READDIR,
        FUSE_RELEASEDIR, FUSE_ACCESS, FUSE_CREATE, FUSE_READDIRPLUS,
    };
    for (const auto each : quick) {
        if (each.rawValue == opcode) {
            return true;
        }
    }
    return false;
}

/// Whether `request` is answered at once (`isQuickOpcode`); a change of
/// attributes is, unless it sets a size, which may move file data.
bool isQuick(const fuse_in_header& header, const std::vector<std::byte>& body) {
    if (isQuickOpcode(header.opcode)) {
        return true;
    }
    if (header.opcode != FUSE_SETATTR.rawValue || body.size() < sizeof(fuse_setattr_in)) {
        return false;
    }
    fuse_setattr_in change;
    std::memcpy(&change, body.data(), sizeof change);
    return (change.valid & FATTR_SIZE) == 0;
}

}  // namespace

const Logging::Logger& serveLogger() {
    static const auto* const logger = new Logging::Logger("com.orvane.vornex", "serve");
    return *logger;
}

Server::Server(FileSystem& fileSystem, Settings settings) : fileSystem_(fileSystem), settings_(settings) {}

Server::~Server() = default;

void Server::stop() {
    // Sequentially consistent with `serve`'s store of the socket and load of
    // the flag: at least one of the two sees the other and shuts it down.
    stopping_.store(true);
    const int socket = socket_.load();
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

Server::End Server::serve(UniqueFd socket) {
    socket_.store(socket.get());
    if (stopping_.load()) {
        ::shutdown(socket.get(), SHUT_RDWR);
    }
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < std::max(settings_.workers, 1u); ++i) {
        workers.emplace_back([this, fd = socket.get()] { work(fd); });
    }
    work(socket.get());
    for (auto& worker : workers) {
        worker.join();
    }
    End end = end_;  // every worker has ended
    socket_.store(-1, std::memory_order_release);
    if (stopping_.load(std::memory_order_acquire)) {
        end = End::stopped;
    } else if (end == End::endOfStream && fileSystem_.destroyed()) {
        end = End::destroyed;
    }
    return end;  // `socket` closes here, after every reply
}

bool Server::fill(int socket, std::size_t wanted, End& end) {
    if (inboxStart_ > 0) {
        // What is left of the last read moves to the front: at most one
        // request's head, so the copy is small.
        std::memmove(inbox_.data(), inbox_.data() + inboxStart_, inboxEnd_ - inboxStart_);
        inboxEnd_ -= inboxStart_;
        inboxStart_ = 0;
    }
    bool failed;
    inboxEnd_ += readAtLeast(socket, inbox_.data() + inboxEnd_, wanted - inboxEnd_, inbox_.size() - inboxEnd_, failed,
                             std::exchange(waitFirst_, false));
    if (inboxEnd_ >= wanted) {
        return true;
    }
    if (failed) {
        end = End::failed;
        serveLogger().error("Reading a request failed: %d", errno);
    } else if (inboxEnd_ != 0) {
        end = End::framing;
        serveLogger().error("The connection ended inside a request header");
    } else {
        end = End::endOfStream;
    }
    return false;
}

bool Server::receive(int socket, Request& request, End& end) {
    constexpr std::size_t headerSize = sizeof request.header;
    if (inboxEnd_ - inboxStart_ < headerSize && !fill(socket, headerSize, end)) {
        return false;
    }
    std::memcpy(&request.header, inbox_.data() + inboxStart_, headerSize);
    inboxStart_ += headerSize;
    const std::size_t length = request.header.len;
    if (length < headerSize || length > settings_.maxMessage) {
        serveLogger().error("Refused a request of %d bytes: the connection ends", length);
        end = End::framing;
        return false;
    }
    // The body: what the last read brought of it, then the rest straight
    // from the socket (a large write's data is not copied twice).
    request.body.resize(length - headerSize);
    const std::size_t buffered = std::min(request.body.size(), inboxEnd_ - inboxStart_);
    if (buffered > 0) {  // an empty body has no storage to copy to
        std::memcpy(request.body.data(), inbox_.data() + inboxStart_, buffered);
        inboxStart_ += buffered;
    }
    const std::size_t rest = request.body.size() - buffered;
    bool failed;
    if (readAtLeast(socket, request.body.data() + buffered, rest, rest, failed) < rest) {
        serveLogger().error("The connection ended inside a request");
        end = failed ? End::failed : End::framing;
        return false;
    }
    return true;
}

bool Server::takeWhatWaits(int socket) {
    if (inboxStart_ != inboxEnd_) {
        return true;
    }
    // A read rather than a question (FIONREAD): the poll that finds the next
    // request has read it too, one system call a request fewer.
    inboxStart_ = inboxEnd_ = 0;
    const auto got = readNow(socket, inbox_.data(), inbox_.size());
    if (got > 0) {
        inboxEnd_ = static_cast<std::size_t>(got);
        return true;
    }
    // The end of the stream, or a failure, is the next read's to report.
    return got == 0 || errno != EAGAIN;
}

void Server::work(int socket) {
    std::unique_lock turn(readMutex_, std::defer_lock);
    for (;;) {
        Request request;
        if (!turn.owns_lock()) {
            turn.lock();
        }
        if (ended_) {
            return;
        }
        End end = End::endOfStream;
        if (!receive(socket, request, end)) {
            ended_ = true;
            end_ = end;
            return;
        }
        // A request that may wait (for the disk, for a lock) hands the turn
        // on at once, so that a request sent meanwhile is read while this
        // one is answered. A quick one keeps it, and so does a read of bytes
        // the host holds in memory: handing the turn on wakes another
        // worker, which costs more than answering such a request first (a
        // request that follows it, the next step of a creation for one,
        // waits microseconds, and on few processors the woken worker would
        // take the processor the reply needs).
        std::optional<Answer> answer;
        const bool keepTurn =
            isQuick(request.header, request.body) ||
            (answer = fileSystem_.handleWithoutWaiting(request.header, request.body)).has_value();
        if (!keepTurn) {
            turn.unlock();
        }
        if (!answer) {
            answer = fileSystem_.handle(request.header, request.body);
        }
        if (!answer->silent) {
            reply(request, *answer);
        }
        if (keepTurn) {
            // The peer usually sends its next request within microseconds of
            // its answer: poll for it a little while before sleeping in the
            // read, which would cost a wake-up on both sides. Without time to
            // poll, the read waits at once: the next request is rarely there
            // yet, and a look would cost a system call on each request.
            const auto gap = Base::SpinPolicy::process().requestGap;
            waitFirst_ = gap <= std::chrono::nanoseconds::zero() ||
                         !Base::pollFor(gap, [&] { return takeWhatWaits(socket); });
        }
    }
}

void Server::reply(const Request& request, const Answer& answer) {
    if (request.header.unique == 0) {
        // A reply with id 0 would read as a notification.
        serveLogger().error("Dropped the answer to a request without an id (opcode %d)", request.header.opcode);
        return;
    }
    fuse_out_header header{};
    const bool failed = answer.error != 0;
    header.len = static_cast<std::uint32_t>(sizeof header + (failed ? 0 : answer.payload.size()));
    header.error = -answer.error;
    header.unique = request.header.unique;
    iovec parts[2] = {
        {&header, sizeof header},
        {const_cast<std::byte*>(answer.payload.data()), failed ? 0 : answer.payload.size()},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = parts[1].iov_len == 0 ? 1 : 2;

    std::lock_guard lock(writeMutex_);
    const int socket = socket_.load(std::memory_order_acquire);
    while (writable_) {
        const auto sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0) {
            // The peer is gone; the reader sees the end of the stream too.
            writable_ = false;
            break;
        }
        // A short send goes on with the bytes not yet sent.
        auto left = static_cast<std::size_t>(sent);
        while (message.msg_iovlen > 0 && left >= message.msg_iov[0].iov_len) {
            left -= message.msg_iov[0].iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen == 0) {
            break;
        }
        message.msg_iov[0].iov_base = static_cast<std::byte*>(message.msg_iov[0].iov_base) + left;
        message.msg_iov[0].iov_len -= left;
    }
}

}  // namespace Serve
