#pragma once
// The transport under a `Channel`: something that carries whole FUSE messages
// to the FUSE file-system process and delivers the messages it sends back.
// `Channel::TransportMedium` names this interface.

#include <functional>
#include <memory>

#include "FSModule/Channel/Channel/ReceiveDestination.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"

namespace ZKChannel {

class ChannelTransportMedium {
public:
    /// One delivery: a complete received message (its first 16 bytes are its
    /// `fuse_out_header`), or the failure that ended reading.
    using ReadResult = Concurrency::Result<DiscontiguousData>;
    /// What the thread delivering a message does next: `busy` when it is
    /// wanted again at once (more bytes were received, or wait in the
    /// transport), or when it is a thread with work of its own (a writer's);
    /// `free` when it would go back to waiting for the transport. A free
    /// thread may run, before the handler returns, a short piece of work
    /// that never waits (the rest of the request a reply answers), which
    /// saves handing that work to another thread and waking it.
    enum class DeliveringThread { busy, free };
    using ReadHandler = std::function<void(ReadResult, DeliveringThread)>;
    /// Where the body of the message that `fuse_out_header` begins should be
    /// received: the destination its request named, or null for the
    /// medium's own memory. Called on the medium's context, once per message
    /// with a body, when its header has arrived.
    using DestinationProvider = std::function<std::shared_ptr<ReceiveDestination>(const fuse_out_header&)>;

    ChannelTransportMedium() = default;
    ChannelTransportMedium(const ChannelTransportMedium&) = delete;
    ChannelTransportMedium& operator=(const ChannelTransportMedium&) = delete;
    virtual ~ChannelTransportMedium() = default;

    /// Starts delivering received messages to `readHandler`. Calls come one
    /// at a time, from the medium's own serial context, in the order the
    /// messages arrived. A failure is the last delivery: once the byte stream
    /// is broken there is no message boundary to resume from.
    virtual void activate(ReadHandler readHandler) = 0;

    /// Call before `activate`: bodies are received where `destinations`
    /// says, when it names a destination long enough for the whole body. A
    /// medium that cannot receive into caller memory ignores it (the
    /// default), and its deliveries hold their bodies in its own memory.
    virtual void receiveBodiesInto(DestinationProvider /*destinations*/) {}

    /// Sends all bytes of `data`, in order; the bytes of two writes never
    /// interleave. Returns once the bytes are handed to the transport.
    virtual Concurrency::Task<void> write(DiscontiguousData data) = 0;

    /// Ends the connection at once without releasing the transport: a write
    /// in progress (which may be blocked on a peer that stopped reading) and
    /// every later one fail, nothing more is delivered, and the peer sees
    /// the end of the connection. `deactivate` is still needed. Any thread,
    /// any number of times, until `deactivate` has been called.
    virtual void shutDown() = 0;

    /// Stops delivering and closes the transport; returns once no handler
    /// call is running and none will follow.
    virtual Concurrency::Task<void> deactivate() = 0;
};

}  // namespace ZKChannel
