#pragma once
// One FUSE connection of one volume.
//
// A `Channel` writes requests and one-way messages through its transport
// medium, matches each reply to its request by unique id, turns a reply's
// error number into a POSIX error, and publishes unsolicited messages as a
// stream of notifications.
//
// States: initialized -> open (open) -> closing (close, first step) -> closed
// (close, last step). `open` and `close` are each allowed once, in that order;
// a failed deactivation leaves the channel closing for good.
//
// Concurrency: the channel's state changes run as barriers of its task
// queue. `process` and `send` write in the caller's own task, with no hand-off
// to another task (each would cost the request a turn through the pool): they
// count themselves as writers while the channel is open and its close has not
// begun, and `close` waits until the last writer has left before it marks the
// channel closing and releases the transport. So a request is either
// registered and written completely before `close` marks the channel closing,
// refused with `notConnected`, or (its write cut short because `close` shut
// the transport down first) failed with `closed`: a peer that stopped reading
// its socket cannot hold `close` up. A request's reply promise is registered
// before the request is written, so even an immediate reply finds it; the
// caller then waits for the reply holding no lock, so requests are pipelined
// and replies may come in any order.
//
// Where a caller goes on: a reply that the medium delivers as its thread's
// last for now (`DeliveringThread::free`: nothing more received or waiting)
// resumes its caller, when that caller waits on the global pool, on the
// reader's own thread until the caller next suspends, instead of waking a
// pool thread for it; a reply with more behind it resumes its caller on the
// pool, so that the reader goes on reading and the callers run side by side.
// Callers of `process` must therefore go on from a reply with short work that
// never waits for a thread (they await, never block): the reader serves the
// process's other connections too. That work may write the next request:
// a write never holds the thread (the medium hands a write that finds the
// socket full to a thread of its own), so a reader running a caller never
// stops reading replies because the peer, busy writing replies, has stopped
// reading requests.
//
// Reply bodies received in place: a request may name caller memory for its
// reply's body (`process(request, replyBody)`); a reply without error whose
// body fits is received straight into it. The destination is looked up, and
// claimed by the reader, under the lock of the reply map when the reply's
// header arrives; whatever ends the request (its reply, an error reply, a
// failed write, `close`, a lost connection, the waiting task destroyed), the
// request revokes the destination before its caller goes on, and revoking
// waits for a receive into it in progress (see `ReceiveDestination`). So the
// reader never writes into the memory once the call that owns it has ended.
//
// Connection loss: when the medium reports a read failure (the peer closed its
// end or sent what cannot be framed: EBADMSG; a failed read: its errno), the
// failure is logged, and every waiting request fails at once with the POSIX
// error ENOTCONN, as does every later request, without being written: no
// reply can come any more. A write that fails because the peer is gone
// (EPIPE, ECONNRESET) fails its request with ENOTCONN too, whichever side
// noticed first. The medium stops reading after a failure. `close` is still
// needed to release the transport.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "FSModule/Channel/Channel/ReceiveDestination.h"
#include "FSModule/Channel/Channel/TransportMedium.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Channel/Messages/Message.h"
#include "FSModule/Channel/Messages/Reply.h"
#include "FSModule/Channel/Messages/Request.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Concurrency/AsyncTaskQueue.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/AsyncStream.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"

namespace ZKChannel {

class Channel : public std::enable_shared_from_this<Channel> {
public:
    using TransportMedium = ChannelTransportMedium;

    enum class State { initialized, open, closing, closed };

    /// The channel's errors. It raises `closed`, `notConnected` and
    /// `unexpectedState`; FUSE error numbers reach callers as POSIX errors,
    /// never as `fuse`.
    class Error final : public std::exception {
    public:
        enum Case { fuse, closed, notConnected, unexpectedState };

        Error(Case value) noexcept : case_(value) {}
        /// The `fuse` case with its error number.
        static Error fuseError(std::int32_t number) noexcept { return Error(fuse, number); }

        Case value() const noexcept { return case_; }
        /// The error number of the `fuse` case (0 otherwise).
        std::int32_t number() const noexcept { return number_; }

        const char* what() const noexcept override;
        friend bool operator==(const Error& lhs, const Error& rhs) noexcept {
            return lhs.case_ == rhs.case_ && lhs.number_ == rhs.number_;
        }

    private:
        Error(Case value, std::int32_t number) noexcept : case_(value), number_(number) {}
        Case case_;
        std::int32_t number_ = 0;
    };

    /// What a received `fuse_out_header` announces.
    struct MessageType {
        enum class Kind { notification, reply };

        static MessageType notification(fuse_notify_code type) noexcept {
            return {Kind::notification, type, 0, 0};
        }
        static MessageType reply(std::uint64_t unique, std::int32_t error) noexcept {
            return {Kind::reply, fuse_notify_code{0}, unique, error};
        }

        /// Classifies a header: unique 0 is a notification whose code is the
        /// `error` field; any other id a reply carrying the negated `error`
        /// field. Nothing for what cannot be classified: a reply whose `error`
        /// has no negation in 32 bits (its request still fails, with ENXIO), or
        /// a notification with a negative code.
        static std::optional<MessageType> classify(const fuse_out_header& header) noexcept;

        Kind kind;
        fuse_notify_code type;  // notification
        std::uint64_t unique;   // reply
        std::int32_t error;     // reply: 0 or a POSIX error number
        friend bool operator==(const MessageType&, const MessageType&) = default;
    };

    using Notifications = Concurrency::AsyncStream<Notification>;

    /// Unread notifications kept at most by default: a peer sending them
    /// faster than they are read must not grow the process without bound.
    static constexpr std::size_t kDefaultMaxUnreadNotifications = 64;

    /// A new channel over `transportMedium` (owned from now on), initialized,
    /// with an empty reply map and a new notification stream keeping at most
    /// `maxUnreadNotifications` unread notifications.
    explicit Channel(std::unique_ptr<TransportMedium> transportMedium,
                     std::size_t maxUnreadNotifications = kDefaultMaxUnreadNotifications);
    virtual ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// Starts reading. Once, from `initialized` (`unexpectedState` otherwise).
    /// Suspends on the channel's queue; resumes on the pool.
    Concurrency::Task<void> open();

    /// Shuts the medium down (writes in progress fail with `closed`),
    /// deactivates it, fails every waiting request with `closed`, ends
    /// the notification stream and marks the channel closed. Once, from `open`
    /// (`unexpectedState` otherwise). When the deactivation fails, its error
    /// is thrown, the waiting requests still fail with `closed` and the channel
    /// stays `closing`.
    Concurrency::Task<void> close();

    /// Sends `request` and returns its reply. `timeout` has no effect (callers
    /// pass zero); the wait ends with the reply, a connection loss or `close`.
    /// Throws `notConnected` unless open; a `Foundation::POSIXError` for an
    /// error reply (ENXIO for a number that is not a POSIX code), a failed
    /// write or a lost connection; `closed` when closed while waiting.
    Concurrency::Task<Reply> process(const Request& request, Concurrency::Duration timeout = {});

    /// `process`, with the reply's body received straight into `replyBody`
    /// when it fits there: the reply's body is then one region over the
    /// first bytes of `replyBody`. A longer body, or one that the medium
    /// cannot receive into caller memory, arrives in the channel's own memory
    /// as usual. `replyBody` must stay valid until the returned task ends;
    /// nothing writes into it after that.
    Concurrency::Task<Reply> process(const Request& request, std::span<std::byte> replyBody);

    /// Sends a message no reply is expected to. Throws `notConnected` unless
    /// open, or the write's error.
    Concurrency::Task<void> send(const Message& message);

    /// Throws `notConnected` unless open; otherwise does nothing.
    Concurrency::Task<void> interrupt(const Request& message);

    /// Unsolicited messages, in arrival order; the stream ends without error
    /// when the channel closes. One consumer. When the consumer falls
    /// behind by more than `maxUnreadNotifications`, the oldest unread one
    /// is dropped with an error log: notifications only tell the module
    /// that something changed, and the channel's replies must keep flowing.
    Notifications& notifications() noexcept { return notificationStream_.stream; }

private:
    using Promise = ZKFoundation::AsyncFuture<DiscontiguousData>::Promise;
    using Outcome = ZKFoundation::AsyncFuture<DiscontiguousData>::Outcome;

    struct Waiting {
        Promise promise;
        std::shared_ptr<ReceiveDestination> destination;  // null when none was named
    };

    struct ReplyPromises {
        std::unordered_map<std::uint64_t, Waiting> waiting;
        std::exception_ptr connectionLost;  // set once by a read failure
    };

    // The coroutines behind the public operations, which copy what they need
    // from their arguments before returning, so that callers may pass
    // temporaries to tasks they await later.
    Concurrency::Task<Reply> process(std::uint64_t unique, DiscontiguousData data,
                                     std::shared_ptr<ReceiveDestination> destination);
    Concurrency::Task<void> send(DiscontiguousData data);
    Concurrency::Task<void> interrupt();

    /// The read handler's routing of one delivery (on the medium's context).
    void receive(TransportMedium::ReadResult delivery, TransportMedium::DeliveringThread thread);
    /// With `answerHere`, a waiting request's caller goes on on this thread.
    void route(const DiscontiguousData& message, bool answerHere);
    /// The destination the request waiting for `header`'s reply named (on
    /// the medium's context, when the header has arrived).
    std::shared_ptr<ReceiveDestination> destinationFor(const fuse_out_header& header);
    /// Removes and returns the promise of the request waiting for `unique`.
    std::optional<Promise> takeWaiting(std::uint64_t unique);
    /// Fails every waiting request with `error`; with `lost`, later requests too.
    void failWaiting(std::exception_ptr error, bool lost);
    /// Writes `data` to the medium. Throws `closed` when `close` began while
    /// the write was under way (it cut the write short), the medium's error
    /// otherwise. Only while counted as a writer (`Writer`).
    Concurrency::Task<void> write(DiscontiguousData data);

    /// A writer counted while it lives: made only while the channel is open
    /// and its close has not begun (`notConnected` otherwise).
    class Writer;
    /// Waits until no writer is left. After `open_` went false, when no new
    /// writer can come.
    Concurrency::Task<void> writersLeft();

    using Signal = ZKFoundation::AsyncFuture<Concurrency::Void, Concurrency::Never>;
    struct Writers {
        std::size_t count = 0;
        std::vector<Signal::Promise> whenNone;  // resolved when `count` falls to 0
    };

    ZKFoundation::AsyncTaskQueue queue_{ZKFoundation::AsyncTaskQueue::Mode::concurrent, true};
    State state_ = State::initialized;  // only inside operations of `queue_`
    // True from `open` until `close` begins; read outside the queue, where a
    // closing channel must not wait for its barrier. Read by a new writer
    // under the lock of `writers_`, and stored before `close` takes that lock
    // to wait for the writers, so either the writer is counted or it sees
    // the close.
    std::atomic<bool> open_{false};
    const std::unique_ptr<TransportMedium> transportMedium_;
    ZKFoundation::Protected<ReplyPromises> replyPromises_;
    ZKFoundation::Protected<Writers> writers_{Writers{}};
    // The producer side is fed by the read handler and finished by `close`.
    Notifications::Pair notificationStream_;
};

}  // namespace ZKChannel
