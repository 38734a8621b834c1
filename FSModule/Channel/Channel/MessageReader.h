#pragma once
// Frames FUSE messages (a 16-byte `fuse_out_header` whose `len` counts the
// whole message, then the body) out of a stream socket, reading only what
// the socket holds: it never waits for bytes, so it can run on a thread that
// serves other descriptors too. A message that is not complete yet is kept
// and continued at the next call.
//
// Small reads go through a staging buffer, so that one receive usually
// brings a small message whole (and maybe the start of the next one). A
// staging receive that returns fewer bytes than asked for means the socket
// was empty at that moment: the reader then stops instead of asking again
// only to be told EAGAIN, and the caller relies on the descriptor being
// reported readable again when more bytes arrive. A large body is received
// straight into its own region, until the socket says EAGAIN: its sender is
// usually still writing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "FSModule/Channel/Channel/ReceiveBufferPool.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"

namespace ZKChannel {

class MessageReader {
public:
    /// Bytes received ahead into the staging buffer at most.
    static constexpr std::size_t kStagingSize = 4096;

    /// `maxBodyRegion`: a body larger than this arrives as several regions,
    /// each allocated only when its bytes come in.
    explicit MessageReader(std::ptrdiff_t maxBodyRegion);
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;
    ~MessageReader();

    /// Call when the socket has been reported readable: the next call to
    /// `next` receives from it again.
    void socketReadable() noexcept { socketMayHaveMore_ = true; }

    /// Stops receiving from the socket until `socketReadable`: `next` then
    /// returns only messages completed by bytes already received.
    void stopReceiving() noexcept { socketMayHaveMore_ = false; }

    /// The next complete message, or nothing when the bytes received so far
    /// do not complete one and the socket has nothing more for now. Throws
    /// `Foundation::POSIXError`: EBADMSG at end of stream (the peer is gone,
    /// possibly in the middle of a message), a failed receive's errno. After
    /// an error the stream has lost its framing: call no more.
    std::optional<DiscontiguousData> next(int socket);

private:
    // Continues filling `buffer` from byte `filled`, from the staging buffer
    // first, then from the socket: true once it is full.
    bool fill(int socket, std::span<std::byte> buffer, std::size_t& filled);
    // One receive into `buffer`: the byte count, 0 when the socket has
    // nothing now. Throws at end of stream and on errors.
    std::size_t receive(int socket, std::span<std::byte> buffer);

    static constexpr std::size_t kStreamingReceive = std::size_t{16} << 10;
    static constexpr std::chrono::microseconds kStreamingWait{20};

    const std::ptrdiff_t maxBodyRegion_;
    std::size_t lastReceive_ = 0;
    const std::unique_ptr<std::byte[]> staging_;
    std::size_t stagedBegin_ = 0;
    std::size_t stagedEnd_ = 0;
    bool socketMayHaveMore_ = true;

    fuse_out_header header_{};
    std::size_t headerFilled_ = 0;
    DiscontiguousData message_;         // the header and the body regions filled so far
    ReceiveBufferPool::Buffer region_;  // the body region being filled
    std::size_t regionSize_ = 0;
    std::size_t regionFilled_ = 0;
    std::ptrdiff_t remaining_ = 0;  // body bytes not yet given a region
};

}  // namespace ZKChannel
