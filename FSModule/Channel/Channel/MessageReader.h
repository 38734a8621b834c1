#pragma once
// Frames FUSE messages (a 16-byte `fuse_out_header` whose `len` counts the
// whole message, then the body) out of a stream socket. It runs on the
// thread that serves every descriptor of the process, so it holds that
// thread only briefly: each readiness report lets it receive at most
// `MessageLimits::bytesPerEvent` bytes, and a message that is not complete
// by then is kept and continued at the next report. Within that budget it
// waits for bytes only in the middle of a long message whose sender is
// streaming, and then no longer than the process's `SpinPolicy::streamGap`.
//
// Small reads go through a staging buffer, so that one receive usually
// brings a small message whole (and maybe the start of the next one). A
// staging receive that returns fewer bytes than asked for means the socket
// was empty at that moment: the reader then stops instead of asking again
// only to be told EAGAIN, and the caller relies on the descriptor being
// reported readable again when more bytes arrive. A large body is received
// straight into its own region, until the socket says EAGAIN.
//
// A reply whose request named a destination for its body (see
// `ReceiveDestination`) and whose body fits in it is received straight into
// that memory, staged bytes included; the delivered message's body is then a
// region over the destination. A body longer than the destination is
// received into the pool's regions as any other: the caller sees its length
// and refuses it, and the destination is never written past.
//
// A header announcing a message longer than `maxMessageLength` is a protocol
// error: the peer cannot be followed any further, so it ends the stream like
// end of stream does, before a byte of the body is allocated.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "FSModule/Channel/Channel/ReceiveBufferPool.h"
#include "FSModule/Channel/Channel/ReceiveDestination.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"

namespace ZKChannel {

struct MessageLimits {
    /// The largest I/O the module asks for (1 MiB), its reply header and a
    /// margin for any other message the peer may send.
    static constexpr std::size_t kDefaultMaxMessageLength = (std::size_t{1} << 20) + (std::size_t{64} << 10);
    /// What one readiness report may receive: the body of one largest I/O,
    /// a hundred or two microseconds of copying, the longest one connection
    /// may hold up all the others. Each report more costs the epoll thread a
    /// re-arm and a wait, and a quarter of this made a megabyte reply four
    /// reports long: the reader then fell behind a peer streaming replies.
    static constexpr std::size_t kDefaultBytesPerEvent = std::size_t{1} << 20;

    /// The longest message (header included) accepted from the peer.
    std::size_t maxMessageLength = kDefaultMaxMessageLength;
    /// Bytes received per readiness report at most (at least 1).
    std::size_t bytesPerEvent = kDefaultBytesPerEvent;
};

class MessageReader {
public:
    /// The destination named for the body that a header announces, or null.
    using DestinationProvider = std::function<std::shared_ptr<ReceiveDestination>(const fuse_out_header&)>;

    /// Bytes received ahead into the staging buffer at most: room for more
    /// than a page of body and its header, so that the reply to a one-page
    /// read (what each page-cache miss of a random reader costs) or a page
    /// of directory entries comes in one receive, and that receive, short of
    /// what it asked for, also shows the socket empty: no question and no
    /// receive more before the reply goes on.
    static constexpr std::size_t kStagingSize = 8192;

    /// `maxBodyRegion`: a body larger than this arrives as several regions,
    /// each allocated only when its bytes come in. `destinations`, when
    /// given, is asked once per reply with a body and no error.
    MessageReader(MessageLimits limits, std::ptrdiff_t maxBodyRegion, DestinationProvider destinations = {});
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;
    ~MessageReader();

    /// Call when the socket has been reported readable: the next calls to
    /// `next` receive from it again, up to `bytesPerEvent` bytes in all.
    void socketReadable() noexcept {
        socketMayHaveMore_ = true;
        socketSeenEmpty_ = false;
        budget_ = limits_.bytesPerEvent;
    }

    /// Stops receiving from the socket until `socketReadable`: `next` then
    /// returns only messages completed by bytes already received.
    void stopReceiving() noexcept { socketMayHaveMore_ = false; }

    /// The next complete message, or nothing when the bytes received so far
    /// do not complete one and the socket has nothing more for now (or the
    /// budget of this report is spent). Throws `Foundation::POSIXError`:
    /// EBADMSG at end of stream (the peer is gone, possibly in the middle of
    /// a message) and for a message longer than `maxMessageLength`, a failed
    /// receive's errno. After an error the stream has lost its framing: call
    /// no more.
    std::optional<DiscontiguousData> next(int socket);

    /// Whether more is waiting after the message `next` returned: bytes
    /// received and not framed yet, or bytes in the socket. The socket is
    /// asked (one system call) only when the last receive did not already
    /// find it empty. A failed question answers true.
    bool moreWaiting(int socket) const;

private:
    // Asks for a destination for the body just announced: kept only when the
    // whole body fits.
    void chooseDestination();
    // Continues filling `buffer` from byte `filled`, from the staging buffer
    // first, then from the socket: true once it is full.
    bool fill(int socket, std::span<std::byte> buffer, std::size_t& filled);
    // One receive into `buffer`: the byte count, 0 when the socket has
    // nothing now. Throws at end of stream and on errors.
    std::size_t receive(int socket, std::span<std::byte> buffer);

    static constexpr std::size_t kStreamingReceive = std::size_t{16} << 10;

    const MessageLimits limits_;
    const std::ptrdiff_t maxBodyRegion_;
    const DestinationProvider destinations_;
    std::size_t lastReceive_ = 0;
    const std::unique_ptr<std::byte[]> staging_;
    std::size_t stagedBegin_ = 0;
    std::size_t stagedEnd_ = 0;
    bool socketMayHaveMore_ = true;
    // The last receive found the socket empty (it returned less than asked
    // for into the staging buffer, or nothing).
    bool socketSeenEmpty_ = false;
    std::size_t budget_ = 0;  // bytes this report may still receive

    fuse_out_header header_{};
    std::size_t headerFilled_ = 0;
    DiscontiguousData message_;         // the header and the body regions filled so far
    ReceiveBufferPool::Buffer region_;  // the body region being filled
    std::size_t regionSize_ = 0;
    std::size_t regionFilled_ = 0;
    std::ptrdiff_t remaining_ = 0;  // body bytes not yet given a region
    // The destination the body is being received into (all of it), and how
    // much of it is filled.
    std::shared_ptr<ReceiveDestination> destination_;
    std::size_t destinationFilled_ = 0;
    // The message's destination was revoked partway: it is received to the
    // end and dropped.
    bool dropping_ = false;
};

}  // namespace ZKChannel
