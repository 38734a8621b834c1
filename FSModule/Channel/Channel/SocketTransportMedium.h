#pragma once
// FUSE messages framed on one end of a connected AF_UNIX stream socket pair.
//
// Reading: a read source on the socket runs on the serial queue
// "com.orvane.vornex.queue.sockettransportmedium.read". Each event receives
// what the socket holds without blocking (MSG_DONTWAIT), up to a byte budget
// per event (`MessageLimits`), and hands every message it completes (its
// 16-byte `fuse_out_header`, then `len` - 16 body bytes) to the read handler;
// a message that is not complete yet is kept and continued at the next
// event. Because the handler never blocks, the source runs it on the
// dispatch layer's epoll thread, so a reply reaches its waiter without a
// thread hand-off; the budget keeps one busy peer from holding that thread
// (and with it every other connection of the process) for long, and a peer
// that stalls in the middle of a message holds nothing up. A message after
// which nothing more is received or waits in the socket is delivered as
// the thread's last for now (`DeliveringThread::free`): the handler may then
// run the short, never waiting rest of the request it answers right there. End of stream
// and a message longer than the limit fail with EBADMSG, a failed read with
// its errno; after a failure the source is suspended, so a dead socket is
// not read again and again.
//
// Writing: one write goes out at a time, its regions in order, gathered into
// as few sends as the socket allows, so the regions of one message go out
// back to back and two messages never interleave. A write that finds no other
// going out sends on the calling thread without waiting (MSG_DONTWAIT); when
// the socket is full, or another write is going out, it waits in order in an
// outbox that the serial queue "com.orvane.vornex.queue.sockettransportmedium.write"
// empties with blocking sends. A writer never holds its thread while it
// waits: a peer that stops reading blocks one thread of the dispatch layer's
// elastic pool, never the task pool, so the tasks that would end the
// connection can still run. Sends use MSG_NOSIGNAL: a peer that has gone
// away is an EPIPE error, not a signal.
//
// The medium owns the socket descriptor: `deactivate` closes it (after any
// running read has returned), and so does destruction of a medium that was
// never deactivated. Both first shut the socket down, as `shutDown` alone
// does; the end of stream the reader may see after that is not delivered.

#include <atomic>
#include <cstddef>
#include <memory>

#include "FSModule/Channel/Channel/MessageReader.h"
#include "FSModule/Channel/Channel/TransportMedium.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchSourceRead.h"

namespace ZKChannel {

class SocketTransportMedium final : public ChannelTransportMedium {
public:
    /// A body larger than this arrives as several regions, each allocated only
    /// when its bytes come in: the memory a message takes grows with the bytes
    /// received, not with the length its header claims.
    static constexpr std::ptrdiff_t kMaxBodyRegion = std::ptrdiff_t{4} << 20;

    /// After this many messages in one event only bytes already received are
    /// framed: handing on many small messages costs time too, beside the
    /// bytes budget. The source calls again while the socket holds more.
    static constexpr int kMaxMessagesPerEvent = 64;

    /// Takes over `socketHandle`, one end of a connected AF_UNIX stream socket
    /// (blocking mode). The read source is created inactive.
    explicit SocketTransportMedium(int socketHandle, MessageLimits limits = MessageLimits());
    ~SocketTransportMedium() override;

    /// Never fails. Call once.
    void activate(ReadHandler readHandler) override;

    /// Bodies that fit in the destination their request named are received
    /// straight into it (see `MessageReader`). Call before `activate`.
    void receiveBodiesInto(DestinationProvider destinations) override;

    /// Shuts the socket down (both ways). A send blocked on a peer that has
    /// stopped reading fails with EPIPE, as every later one does; the end of
    /// stream the reader then sees is not delivered.
    void shutDown() override;

    /// Fails with the `Foundation::POSIXError` of the failed send; the regions
    /// after it are not sent. Suspends (holding no thread) while the socket's
    /// buffer is full or another write goes out; resumes on the pool.
    Concurrency::Task<void> write(DiscontiguousData data) override;

    /// Cancels the read source and closes the socket once any running read has
    /// returned; logs "socket closed". Fails with the close error; a second
    /// call fails with EBADF (the socket is already closed).
    Concurrency::Task<void> deactivate() override;

private:

    /// Shuts the socket down and cancels the source; the socket is closed by
    /// `cancelHandler`, after any running event handler has returned. False
    /// when the medium was already stopped.
    bool stop(std::function<void()> cancelHandler);

    struct Outbox;
    /// The sender is done: the outbox's first waiting write goes out next.
    void passOn();
    /// Sends the outbox's writes on the write queue until it is empty.
    void drainOnWriteQueue();

    const int socketHandle_;
    const MessageLimits limits_;
    const std::shared_ptr<Dispatch::DispatchQueue> readQueue_;
    const std::shared_ptr<Dispatch::DispatchSourceRead> readSource_;
    const std::shared_ptr<Dispatch::DispatchQueue> writeQueue_;
    const std::shared_ptr<Outbox> outbox_;
    DestinationProvider destinations_;  // handed to the reader by `activate`
    // Set once by `deactivate` or destruction.
    const std::shared_ptr<std::atomic<bool>> deactivating_;
    // Set once our side has shut the socket down (`shutDown`, `deactivate`
    // or destruction); read by the event handler.
    const std::shared_ptr<std::atomic<bool>> shutDown_;
};

}  // namespace ZKChannel
