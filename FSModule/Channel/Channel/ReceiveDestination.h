#pragma once
// Caller memory that the body of one reply is received into, instead of a
// region of the receive pool.
//
// A request that expects a large body (the data of a read) can name where
// that body should land: the reader then receives it from the socket straight
// into that memory and the caller copies nothing. The memory is the caller's,
// and the caller may free it as soon as its request has ended, in whatever
// way it ended (reply, error, close, lost connection, a failed write, the
// waiting task destroyed), while the reader may be halfway through the body
// at that moment. The hand-off is therefore explicit, under the
// destination's own lock:
//
// - the reader writes into the memory only inside `withBytes`, which holds
//   the lock and runs its body only while the destination is not revoked;
// - the request's owner calls `revoke` before it lets its caller go on.
//   `revoke` takes the same lock, so it waits for a write in progress (at
//   most one readiness report's worth of receiving) and, once it returns, no
//   write is in progress and none will follow.
//
// A reader that finds its destination revoked receives the rest of the body
// elsewhere and drops the message: nobody waits for it any more, and the
// stream keeps its framing.

#include <cstddef>
#include <mutex>
#include <span>
#include <utility>

namespace ZKChannel {

class ReceiveDestination {
public:
    explicit ReceiveDestination(std::span<std::byte> bytes) noexcept : bytes_(bytes) {}
    ReceiveDestination(const ReceiveDestination&) = delete;
    ReceiveDestination& operator=(const ReceiveDestination&) = delete;

    /// How many bytes the destination can take; a longer body does not go here.
    std::size_t size() const noexcept { return bytes_.size(); }

    /// Runs `body` with the memory, under the lock: true, or false without
    /// running it once the destination is revoked.
    template <class Body>
    bool withBytes(Body&& body) {
        std::lock_guard lock(mutex_);
        if (revoked_) {
            return false;
        }
        std::forward<Body>(body)(bytes_);
        return true;
    }

    /// From the moment this returns, nothing writes into the memory any more.
    void revoke() noexcept {
        std::lock_guard lock(mutex_);
        revoked_ = true;
    }

private:
    std::mutex mutex_;
    const std::span<std::byte> bytes_;
    bool revoked_ = false;
};

}  // namespace ZKChannel
