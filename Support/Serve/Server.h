#pragma once
// Serves one FUSE connection: reads the peer's requests from a connected
// stream socket and answers each through the file system.
//
// A fixed set of workers takes turns at the socket: the one whose turn it
// is reads one whole request, hands the turn on and answers the request
// itself, so the requests the peer pipelines are served concurrently, their
// replies go out in the order they are done, and no request waits for
// another thread to be woken to answer it. A quick request (names and
// attributes, no file data; a change of attributes that sets no size; a
// read of bytes the host's page cache holds, which the file system answers
// without waiting) is answered with the turn kept: no worker is woken for
// a request that would wait only microseconds behind it, and the worker
// reads the next request itself after its reply, polling the socket for it
// a little while before it sleeps (`Base::SpinPolicy::requestGap`). The
// turn's reader takes what the socket holds, up to `kInbox` bytes, in one
// read, and keeps what goes beyond the request for the next turn: a small
// request costs one read, not one for its header and one for its body.
// Each reply is written whole, with one gathered send under the write lock,
// so replies never interleave on the socket. A peer that sends faster than
// the workers answer is read no further until one of them is free.
//
// A request whose header announces fewer than 40 bytes or more than
// `maxMessage`, or a stream that ends in the middle of a request, has lost the
// framing: the connection ends there. Everything inside a well-framed request
// is checked by the file system, which answers what it cannot use with an
// error.
//
// The connection ends at end of stream (after FUSE_DESTROY, the peer's
// normal goodbye, or without it; a peer that closed its end with replies
// unread, which resets the connection, has ended it too), on a framing
// error, or on `stop`. Requests
// already read are answered (as far as the socket still takes replies)
// before `serve` returns.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Logging/Logger.h"
#include "Support/Serve/FileSystem.h"

namespace Serve {

class Server {
public:
    /// The largest request: a write of the largest I/O with its records, and
    /// room for a name.
    static constexpr std::size_t kMaxMessage = FileSystem::kMaxIO + 4096;

    /// How much one read of the socket takes at most, beyond a request's
    /// body that does not fit (which is read on its own).
    static constexpr std::size_t kInbox = 64 * 1024;
    struct Settings {
        unsigned workers = 8;
        std::size_t maxMessage = kMaxMessage;
    };

    enum class End {
        destroyed,    // FUSE_DESTROY answered, then end of stream
        endOfStream,  // the peer closed without FUSE_DESTROY
        framing,      // a request that cannot be framed (see above)
        failed,       // reading the socket failed
        stopped,      // `stop`
    };

    Server(FileSystem& fileSystem, Settings settings);
    explicit Server(FileSystem& fileSystem) : Server(fileSystem, Settings()) {}
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Serves `socket` (owned from now on; closed before returning) until the
    /// connection ends. Once per server.
    End serve(UniqueFd socket);

    /// Ends a running `serve` (from another thread): the socket is shut down,
    /// requests already read are still answered.
    void stop();

private:
    struct Request {
        ZKChannel::fuse_in_header header;
        std::vector<std::byte> body;
    };

    /// Reads one request (from the inbox first); false at the end of the
    /// connection, with `end` set. In the turn.
    bool receive(int socket, Request& request, End& end);
    /// Reads the socket into the inbox until it holds `wanted` bytes; false
    /// at the end of the connection, with `end` set. In the turn.
    bool fill(int socket, std::size_t wanted, End& end);
    /// Whether the inbox holds a byte of a further request, after taking
    /// into it what the socket holds, without waiting; true too when the
    /// socket has ended or failed, for the next `receive` to report. In the
    /// turn.
    bool takeWhatWaits(int socket);
    /// One worker: reads a request in its turn and answers it, until the
    /// connection ends.
    void work(int socket);
    void reply(const Request& request, const Answer& answer);

    FileSystem& fileSystem_;
    const Settings settings_;
    std::atomic<int> socket_{-1};
    std::atomic<bool> stopping_{false};

    std::mutex readMutex_;  // the turn at the socket; guards the inbox too
    bool ended_ = false;    // no more requests come
    // What one read of the socket brought beyond the request it was for:
    // small requests usually come whole in one read, and those the peer
    // pipelines together in the same read. Bytes [inboxStart_, inboxEnd_)
    // are not yet taken.
    std::vector<std::byte> inbox_ = std::vector<std::byte>(kInbox);
    std::size_t inboxStart_ = 0;
    std::size_t inboxEnd_ = 0;
    // The socket held nothing when last looked at (or the worker had no time
    // to look): the next read waits for readability before it reads, rather
    // than trying a read that would only say EAGAIN.
    bool waitFirst_ = false;
    End end_ = End::endOfStream;

    std::mutex writeMutex_;
    bool writable_ = true;  // false once a reply could not be written
};

/// "com.orvane.vornex" / "serve".
const Logging::Logger& serveLogger();

}  // namespace Serve
