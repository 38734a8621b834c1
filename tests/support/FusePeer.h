#pragma once
// A FUSE file-system process for tests: the far end of the socket pair that a
// `SocketTransportMedium` reads and writes. It receives requests exactly as
// framed on the wire (a 40-byte `fuse_in_header`, then `len` - 40 bytes) and
// writes replies and notifications (a 16-byte `fuse_out_header`, then the
// payload) — or any raw bytes a test wants to throw at the module.
//
// Either the test drives it step by step (`receive`, then `reply` in any
// order), or `serve` answers every request on a thread of its own through a
// handler (a scripted responder, or later a small in-memory file system).
// Every wait has a time limit, so a broken module fails a test instead of
// hanging it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "FSModule/Channel/Messages/FuseKernel.h"

namespace Vornex::Testing {

using Bytes = std::vector<std::byte>;

/// The bytes of a fixed-layout record.
template <class T>
Bytes bytesOf(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

/// `count` bytes counting up from `first` (wrapping at 256).
Bytes countingBytes(std::size_t count, std::uint8_t first = 0);

/// Concatenation of byte strings.
Bytes concat(std::initializer_list<std::span<const std::byte>> parts);

/// One request as the peer read it.
struct FuseRequest {
    ZKChannel::fuse_in_header header;
    Bytes body;  // the bytes after the header

    std::uint64_t unique() const { return header.unique; }
    std::uint32_t opcode() const { return header.opcode; }

    /// The record of type T at `offset` in the body (throws when too short).
    template <class T>
    T record(std::size_t offset = 0) const {
        static_assert(std::is_trivially_copyable_v<T>);
        checkRange(offset, sizeof(T));
        T value;
        std::memcpy(&value, body.data() + offset, sizeof(T));
        return value;
    }

private:
    void checkRange(std::size_t offset, std::size_t count) const;
};

class FusePeer {
public:
    /// Called on the serving thread for each request; it answers through the
    /// peer (or not at all).
    using Handler = std::function<void(FusePeer& peer, const FuseRequest& request)>;

    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

    /// Makes a connected AF_UNIX stream socket pair; the peer keeps one end.
    FusePeer();
    /// Takes over `peerEnd`, the FUSE side of a connection the module made
    /// (the descriptor a FUSE process receives in the hand-over). There is no
    /// module end to take.
    explicit FusePeer(int peerEnd);
    /// Stops serving and closes both ends that are still ours.
    ~FusePeer();

    FusePeer(const FusePeer&) = delete;
    FusePeer& operator=(const FusePeer&) = delete;

    /// The module's end; the caller owns it from now on. Once only.
    int takeModuleEnd();

    /// The next request; nullopt at end of stream (the module closed its end).
    /// Throws std::runtime_error when nothing comes within `timeout`, or when
    /// the stream ends in the middle of a request.
    std::optional<FuseRequest> receive(std::chrono::milliseconds timeout = kDefaultTimeout);

    /// Waits until the module has closed its end (reading and dropping
    /// anything still sent). Throws on timeout.
    void waitForEndOfStream(std::chrono::milliseconds timeout = kDefaultTimeout);

    /// A reply: header {len = 16 + payload, error, unique}, then the payload.
    /// `error` is the header's field as written: 0, or a negated errno.
    void reply(std::uint64_t unique, std::span<const std::byte> payload = {}, std::int32_t error = 0);
    /// An error reply with no payload: the header's `error` field is `error`.
    void replyError(std::uint64_t unique, std::int32_t error);
    /// A notification: unique 0, `error` field = `code`.
    void notify(std::uint32_t code, std::span<const std::byte> payload = {});
    /// Writes `bytes` as they are (may be any part of a message).
    void sendRaw(std::span<const std::byte> bytes);

    /// A `fuse_out_header` as bytes.
    static Bytes header(std::uint32_t len, std::int32_t error, std::uint64_t unique);

    /// Answers every request through `handler` on a thread of its own until
    /// the module closes its end or the peer is closed. Once only.
    void serve(Handler handler);

    /// Closes the peer's end (the module reads end of stream); stops serving.
    void close();

private:
    void readExactly(std::byte* buffer, std::size_t count, std::chrono::milliseconds timeout, bool atStart,
                     bool& endOfStream);

    int peerEnd_ = -1;
    int moduleEnd_ = -1;
    std::mutex writeMutex_;  // whole messages from several threads never mix
    std::thread server_;
};

}  // namespace Vornex::Testing
