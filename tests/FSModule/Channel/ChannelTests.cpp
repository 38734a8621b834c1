#include "FSModule/Channel/Channel/Channel.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FSModule/Channel/Channel/SocketTransportMedium.h"
#include "AsyncGate.h"
#include "ChannelTestSupport.h"
#include "FusePeer.h"
#include "Mailbox.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/support/QuiescentExit.h"

namespace ZKChannel {
namespace {

using Concurrency::runBlocking;
using Concurrency::Task;
using Concurrency::TaskHandle;
using Vornex::Testing::Bytes;
using Vornex::Testing::bytesOf;
using Vornex::Testing::concat;
using Vornex::Testing::countingBytes;
using Vornex::Testing::FusePeer;
using Vornex::Testing::FuseRequest;
using Vornex::Testing::Mailbox;
using ZKChannel::Testing::receivedEverything;

/// How a channel operation ended, in a form tests compare.
struct Outcome {
    enum Kind { reply, posix, channel, other } kind = other;
    int code = 0;       // posix: errno; channel: Channel::Error case
    Bytes payload;      // reply: its bytes

    static Outcome of(const Concurrency::Result<Reply>& result) {
        if (result.isSuccess()) {
            const auto& data = result.get().data();
            return {reply, 0, data.withUnsafeBytes([](std::span<const std::byte> b) { return Bytes(b.begin(), b.end()); })};
        }
        return ofError(result.exception());
    }
    static Outcome ofError(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Foundation::POSIXError& e) {
            return {posix, e.code(), {}};
        } catch (const Channel::Error& e) {
            return {channel, e.value(), {}};
        } catch (...) {
            return {other, 0, {}};
        }
    }
    static Outcome ofReply(Bytes payload) { return {reply, 0, std::move(payload)}; }
    static Outcome ofPosix(int code) { return {posix, code, {}}; }
    static Outcome ofChannel(Channel::Error::Case value) { return {channel, value, {}}; }

    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
        const char* names[] = {"reply", "posix", "channel", "other"};
        return out << names[outcome.kind] << "(" << outcome.code << ", " << outcome.payload.size() << " bytes)";
    }
};

/// What a void operation (open, close, send, interrupt) ended with.
Outcome outcomeOf(const std::function<Task<void>()>& operation) {
    return runBlocking([&]() -> Task<Outcome> {
        try {
            co_await operation();
            co_return Outcome::ofReply({});
        } catch (...) {
            co_return Outcome::ofError(std::current_exception());
        }
    });
}

Request getattr() { return Request(FUSE_GETATTR, 2, 0, 0, 0, Request::Part::managed<fuse_getattr_in>()); }

/// A channel over a socket medium on the module's end of a FUSE peer.
struct Fixture {
    explicit Fixture(std::size_t maxUnreadNotifications = Channel::kDefaultMaxUnreadNotifications)
        : channel(std::make_shared<Channel>(std::make_unique<SocketTransportMedium>(peer.takeModuleEnd()),
                                            maxUnreadNotifications)) {}

    void open() { ASSERT_EQ(outcomeOf([&] { return channel->open(); }), Outcome::ofReply({})); }
    Outcome close() { return outcomeOf([&] { return channel->close(); }); }

    /// Starts `process(request)` in a task of its own.
    TaskHandle<Reply> start(Request request) {
        return Concurrency::spawn([channel = channel, request = std::move(request)]() -> Task<Reply> {
            co_return co_await channel->process(request);
        });
    }

    FuseRequest receive() {
        auto request = peer.receive();
        if (!request) {
            throw std::runtime_error("the module closed its end");
        }
        return std::move(*request);
    }

    FusePeer peer;
    std::shared_ptr<Channel> channel;
};

Outcome wait(const TaskHandle<Reply>& handle) { return Outcome::of(handle.waitBlocking()); }

// MARK: States

TEST(Channel, OperationsOutOfTurnFail) {
    using E = Channel::Error;
    Fixture f;
    EXPECT_EQ(Outcome::of(f.start(getattr()).waitBlocking()), Outcome::ofChannel(E::notConnected));
    EXPECT_EQ(outcomeOf([&] { return f.channel->send(getattr()); }), Outcome::ofChannel(E::notConnected));
    EXPECT_EQ(outcomeOf([&] { return f.channel->interrupt(getattr()); }), Outcome::ofChannel(E::notConnected));
    EXPECT_EQ(f.close(), Outcome::ofChannel(E::unexpectedState));
    f.open();
    EXPECT_EQ(outcomeOf([&] { return f.channel->open(); }), Outcome::ofChannel(E::unexpectedState));
    EXPECT_EQ(outcomeOf([&] { return f.channel->interrupt(getattr()); }), Outcome::ofReply({}));
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
    EXPECT_EQ(f.close(), Outcome::ofChannel(E::unexpectedState));
    EXPECT_EQ(outcomeOf([&] { return f.channel->open(); }), Outcome::ofChannel(E::unexpectedState));
    EXPECT_EQ(wait(f.start(getattr())), Outcome::ofChannel(E::notConnected));
    EXPECT_EQ(outcomeOf([&] { return f.channel->send(getattr()); }), Outcome::ofChannel(E::notConnected));
    // Nothing was ever written.
    f.peer.waitForEndOfStream();
}

// MARK: Requests and replies

TEST(Channel, BackToBackRequestsGetTheirOwnRepliesInAnyOrder) {
    Fixture f;
    f.open();
    auto first = f.start(getattr());
    auto second = f.start(Request::statfs());
    const auto a = f.receive();
    const auto b = f.receive();
    EXPECT_NE(a.unique(), b.unique());
    // Answer the second-read request first, each with its own id as payload.
    f.peer.reply(b.unique(), bytesOf(b.unique()));
    f.peer.reply(a.unique(), bytesOf(a.unique()));
    const auto firstUnique = a.opcode() == FUSE_GETATTR.rawValue ? a.unique() : b.unique();
    const auto secondUnique = a.opcode() == FUSE_GETATTR.rawValue ? b.unique() : a.unique();
    EXPECT_EQ(wait(first), Outcome::ofReply(bytesOf(firstUnique)));
    EXPECT_EQ(wait(second), Outcome::ofReply(bytesOf(secondUnique)));
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

TEST(Channel, ManyConcurrentRequestsArePipelined) {
    Fixture f;
    f.open();
    constexpr int kRequests = 200;
    // Each request carries a name in two regions of its own; the peer checks
    // that every request arrives whole and answers in reverse order of arrival.
    std::vector<TaskHandle<Reply>> handles;
    for (int i = 0; i < kRequests; ++i) {
        const auto name = countingBytes(7 + i % 5, static_cast<std::uint8_t>(i));
        handles.push_back(f.start(Request(FUSE_LOOKUP, 1, 0, 0, 0, Request::Part::unmanaged(Data(std::span<const std::byte>(name))),
                                          Request::Part::nullByte())));
    }
    std::vector<FuseRequest> received;
    for (int i = 0; i < kRequests; ++i) {
        received.push_back(f.receive());
        const auto& body = received.back().body;
        ASSERT_GE(body.size(), 8u);
        EXPECT_EQ(body.back(), std::byte{0});
        EXPECT_EQ(body, concat({countingBytes(body.size() - 1, static_cast<std::uint8_t>(body[0])), Bytes(1)}));
    }
    for (auto request = received.rbegin(); request != received.rend(); ++request) {
        f.peer.reply(request->unique(), request->body);  // echo
    }
    for (auto& handle : handles) {
        const auto outcome = wait(handle);
        ASSERT_EQ(outcome.kind, Outcome::reply);
        EXPECT_EQ(outcome.payload.back(), std::byte{0});
    }
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

TEST(Channel, AServingPeerAnswersEveryRequest) {
    Fixture f;
    // Answers a FUSE_READ with as many bytes as asked for, anything else with
    // ENOSYS, on the peer's own thread.
    f.peer.serve([](FusePeer& peer, const FuseRequest& request) {
        if (request.opcode() == FUSE_READ.rawValue) {
            peer.reply(request.unique(), countingBytes(request.record<fuse_read_in>().size));
        } else {
            peer.replyError(request.unique(), -ENOSYS);
        }
    });
    f.open();
    std::vector<TaskHandle<Reply>> reads;
    for (std::uint32_t size = 0; size < 64; ++size) {
        reads.push_back(f.start(Request(FUSE_READ, 2, 0, 0, 0,
                                        Request::Part::managed<fuse_read_in>([size](fuse_read_in& in) { in.size = size * 1000; }))));
    }
    auto other = f.start(Request::statfs());
    for (std::uint32_t size = 0; size < 64; ++size) {
        EXPECT_EQ(wait(reads[size]), Outcome::ofReply(countingBytes(size * 1000)));
    }
    EXPECT_EQ(wait(other), Outcome::ofPosix(ENOSYS));
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

TEST(Channel, ACallerGoingOnOnTheReadersThreadNeverHoldsItOnAFullSocket) {
    // A caller whose reply left the reader nothing to read goes on on the
    // reader's thread, and may write its next request at once. A peer busy
    // writing replies reads no request meanwhile: were that write to hold
    // the reader until the peer reads, the peer's next reply would never be
    // read, and each side would wait for the other for ever.
    Fixture f;
    f.open();
    const Request first = getattr();
    const Request other = Request::statfs();
    // Far more than the socket holds: it cannot go out while the peer is not reading.
    const auto large = std::make_shared<Bytes>(countingBytes(std::size_t{8} << 20, 3));
    Mailbox<bool> writingNext;
    Mailbox<Outcome> nextEnded;
    Mailbox<Outcome> otherEnded;
    // Both are written and wait for their replies once these return.
    auto caller = Concurrency::spawnHere([&, channel = f.channel, large]() -> Task<void> {
        (void)co_await channel->process(first);
        writingNext.put(true);
        try {
            (void)co_await channel->process(
                Request(FUSE_WRITE, 2, 0, 0, 0, Request::Part::unmanaged(Data(std::span<const std::byte>(*large)))));
            nextEnded.put(Outcome::ofReply({}));
        } catch (...) {
            nextEnded.put(Outcome::ofError(std::current_exception()));
        }
    });
    auto waiting = Concurrency::spawnHere([&, channel = f.channel]() -> Task<void> {
        try {
            auto reply = co_await channel->process(other);
            otherEnded.put(Outcome::of(Concurrency::Result<Reply>::success(std::move(reply))));
        } catch (...) {
            otherEnded.put(Outcome::ofError(std::current_exception()));
        }
    });
    f.peer.reply(first.unique());
    ASSERT_EQ(writingNext.take(), std::optional(true));
    // The peer has read nothing, and answers the other request.
    f.peer.reply(other.unique(), bytesOf(other.unique()));
    EXPECT_EQ(otherEnded.take(), std::optional(Outcome::ofReply(bytesOf(other.unique()))));
    // The large request is still on its way out: the close cuts it short.
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
    EXPECT_EQ(nextEnded.take(), std::optional(Outcome::ofChannel(Channel::Error::closed)));
    caller.waitBlocking();
    waiting.waitBlocking();
}

TEST(Channel, ErrorRepliesBecomePOSIXErrors) {
    struct Case {
        std::int32_t error;
        int expected;
    };
    const Case cases[] = {
        {-ENOENT, ENOENT}, {-EACCES, EACCES},
        {ENOENT, ENXIO},       // a positive field negates to a negative number
        {-100000, ENXIO},      // not a code the host defines
        {INT_MAX, ENXIO},
        {INT_MIN, ENXIO},      // its negation does not fit: still an answer, never a request left waiting
    };
    Fixture f;
    f.open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto handle = f.start(getattr());
        f.peer.replyError(f.receive().unique(), c.error);
        EXPECT_EQ(wait(handle), Outcome::ofPosix(c.expected));
    }
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

TEST(Channel, StrayAndUnclassifiableMessagesAreDroppedAndRoutingGoesOn) {
    Fixture f;
    f.open();
    auto handle = f.start(getattr());
    const auto unique = f.receive().unique();
    f.peer.reply(unique + 1000, countingBytes(5));  // nobody waits for this id
    f.peer.notify(static_cast<std::uint32_t>(-1));   // a negative notification code
    f.peer.reply(unique, countingBytes(3));
    EXPECT_EQ(wait(handle), Outcome::ofReply(countingBytes(3)));
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

TEST(Channel, ShortAndEmptyBodiesGiveEmptyPayloads) {
    Fixture f;
    f.open();
    for (std::uint32_t len : {16u, 15u, 0u}) {
        SCOPED_TRACE(len);
        auto handle = f.start(getattr());
        f.peer.sendRaw(FusePeer::header(len, 0, f.receive().unique()));
        EXPECT_EQ(wait(handle), Outcome::ofReply({}));
    }
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

// MARK: Notifications

// MARK: Reply bodies received into the caller's memory

TEST(Channel, ABodyThatFitsLandsInTheCallersMemory) {
    constexpr std::size_t kSize = std::size_t{1} << 20;  // more than one readiness report receives
    constexpr std::byte kUntouched{0xEE};
    struct Case {
        const char* what;
        std::size_t body;
        std::int32_t error;
        bool inPlace;
    };
    const Case cases[] = {
        {"one byte longer than the destination: received elsewhere", kSize + 1, 0, false},
        {"exactly the destination", kSize, 0, true},
        {"shorter", 10, 0, true},
        {"empty", 0, 0, false},
        {"an error reply", 0, -EACCES, false},
    };
    Fixture f;
    f.open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One guard byte past the destination's end.
        std::vector<std::byte> memory(kSize + 1, kUntouched);
        const std::span<std::byte> destination(memory.data(), kSize);
        auto handle = Concurrency::spawn([channel = f.channel, destination]() -> Task<Reply> {
            co_return co_await channel->process(getattr(), destination);
        });
        const auto unique = f.receive().unique();
        const auto body = countingBytes(c.body, 3);
        if (c.error != 0) {
            f.peer.replyError(unique, c.error);
        } else {
            f.peer.reply(unique, body);
        }
        const auto result = handle.waitBlocking();
        if (c.error != 0) {
            EXPECT_EQ(Outcome::of(result), Outcome::ofPosix(-c.error));
        } else {
            ASSERT_EQ(Outcome::of(result), Outcome::ofReply(body));
            const auto& regions = result.get().data().regions();
            EXPECT_EQ(!regions.empty() && regions.front()->bytes().data() == memory.data(), c.inPlace);
        }
        const std::size_t written = c.inPlace ? c.body : 0;
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(written), body.begin()));
        EXPECT_EQ(std::count(memory.begin() + static_cast<std::ptrdiff_t>(written), memory.end(), kUntouched),
                  static_cast<std::ptrdiff_t>(memory.size() - written))
            << "never written past the body, nor at all when it went elsewhere";
    }
    // The channel goes on as before.
    auto handle = f.start(getattr());
    f.peer.reply(f.receive().unique(), countingBytes(4));
    EXPECT_EQ(wait(handle), Outcome::ofReply(countingBytes(4)));
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
}

TEST(Channel, CloseWhileABodyLandsInTheCallersMemoryLeavesThatMemoryAlone) {
    constexpr std::size_t kSize = std::size_t{1} << 20;
    FusePeer peer;
    const int socket = peer.takeModuleEnd();
    const auto channel = std::make_shared<Channel>(std::make_unique<SocketTransportMedium>(socket));
    ASSERT_EQ(outcomeOf([&] { return channel->open(); }), Outcome::ofReply({}));
    auto memory = std::make_unique<std::vector<std::byte>>(kSize);
    auto handle = Concurrency::spawn([channel, destination = std::span(*memory)]() -> Task<Reply> {
        co_return co_await channel->process(getattr(), destination);
    });
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    // Half the body, then nothing more for now: the reader has received it
    // into the destination and waits for the rest.
    peer.sendRaw(concat({FusePeer::header(16 + kSize, 0, request->unique()), countingBytes(kSize / 2)}));
    ASSERT_TRUE(receivedEverything(socket));
    EXPECT_EQ(outcomeOf([&] { return channel->close(); }), Outcome::ofReply({}));
    EXPECT_EQ(wait(handle), Outcome::ofChannel(Channel::Error::closed));
    // The call has ended: its memory is the caller's again (a write from the
    // reader from here on is a race for TSan) and then gone (a use after free
    // for ASan), whatever the peer still sends.
    std::fill(memory->begin(), memory->end(), std::byte{0xAA});
    memory.reset();
    try {
        peer.sendRaw(countingBytes(kSize / 2));
    } catch (const std::system_error&) {
        // The module's end is gone.
    }
}

TEST(Channel, NotificationsArriveInOrderAndEndWithTheChannel) {
    Fixture f;
    f.open();
    f.peer.notify(3, countingBytes(6, 1));
    f.peer.notify(0);
    auto iterator = f.channel->notifications().makeAsyncIterator();
    const auto received = runBlocking([&]() -> Task<std::vector<std::pair<std::uint32_t, Bytes>>> {
        std::vector<std::pair<std::uint32_t, Bytes>> all;
        for (int i = 0; i < 2; ++i) {
            auto notification = co_await iterator.next();
            if (!notification) {
                break;
            }
            all.emplace_back(notification->type().rawValue,
                             notification->data().withUnsafeBytes([](std::span<const std::byte> b) { return Bytes(b.begin(), b.end()); }));
        }
        co_return all;
    });
    const std::vector<std::pair<std::uint32_t, Bytes>> expected{{3, countingBytes(6, 1)}, {0, {}}};
    EXPECT_EQ(received, expected);
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
    const bool ended = runBlocking([&]() -> Task<bool> {
        auto next = co_await iterator.next();
        co_return !next.has_value();
    });
    EXPECT_TRUE(ended);
}

TEST(Channel, UnreadNotificationsBeyondTheLimitDropTheOldestWithAnErrorLog) {
    constexpr std::size_t kLimit = 4;
    constexpr std::uint32_t kSent = 10;
    Fixture f(kLimit);
    f.open();
    Logging::CapturingSink log;
    auto request = f.start(getattr());
    const auto unique = f.receive().unique();
    // Nobody reads while the peer floods with notifications a MiB long.
    for (std::uint32_t code = 1; code <= kSent; ++code) {
        f.peer.notify(code, concat({bytesOf(code), Bytes(std::size_t{1} << 20)}));
    }
    f.peer.reply(unique);  // routed after every notification
    EXPECT_EQ(wait(request), Outcome::ofReply({}));

    auto iterator = f.channel->notifications().makeAsyncIterator();
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
    const auto codes = runBlocking([&]() -> Task<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> all;
        for (;;) {
            auto notification = co_await iterator.next();
            if (!notification) {
                co_return all;
            }
            all.push_back(notification->type().rawValue);
        }
    });
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{7, 8, 9, 10}));
    const Logging::Record dropped{Logging::Level::error, "com.orvane.vornex", "channel",
                                  "Oldest unread notification dropped: the notifications are not being read"};
    std::size_t drops = 0;
    for (const auto& record : log.records()) {
        drops += record == dropped ? 1 : 0;
    }
    EXPECT_EQ(drops, kSent - kLimit);
}

// MARK: Closing and losing the connection

TEST(Channel, AMessageLongerThanTheLimitEndsTheConnection) {
    const auto limit = static_cast<std::uint32_t>(MessageLimits::kDefaultMaxMessageLength);
    for (const std::uint32_t len : {limit + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        Fixture f;
        f.open();
        auto waiting = f.start(getattr());
        f.receive();
        // The peer stays connected and sends the start of its body: the
        // header alone ends the connection, before any body is kept.
        f.peer.sendRaw(concat({FusePeer::header(len, 0, 1), Bytes(1000)}));
        EXPECT_EQ(wait(waiting), Outcome::ofPosix(ENOTCONN));
        EXPECT_EQ(wait(f.start(getattr())), Outcome::ofPosix(ENOTCONN));
        EXPECT_EQ(f.close(), Outcome::ofReply({}));
    }
}


TEST(Channel, CloseFailsWaitingRequestsWithClosed) {
    Fixture f;
    f.open();
    auto first = f.start(getattr());
    auto second = f.start(getattr());
    f.receive();
    f.receive();
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
    EXPECT_EQ(wait(first), Outcome::ofChannel(Channel::Error::closed));
    EXPECT_EQ(wait(second), Outcome::ofChannel(Channel::Error::closed));
    f.peer.waitForEndOfStream();
}

TEST(Channel, CloseEndsAReadStalledInsideAMessage) {
    Fixture f;
    f.open();
    auto handle = f.start(getattr());
    const auto unique = f.receive().unique();
    // The reply promises 100 bytes and stops after 20; the peer stays connected.
    f.peer.sendRaw(concat({FusePeer::header(100, 0, unique), countingBytes(20)}));
    EXPECT_EQ(f.close(), Outcome::ofReply({}));
    EXPECT_EQ(wait(handle), Outcome::ofChannel(Channel::Error::closed));
}

TEST(Channel, CloseEndsWritesStuckOnAPeerThatStoppedReading) {
    // The peer never reads; each request is far larger than the socket
    // holds, and there are more of them than the task pool has threads:
    // waiting writers hold no thread, so the close can still run.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto channel = std::make_shared<Channel>(std::make_unique<SocketTransportMedium>(ends[0]));
    ASSERT_EQ(outcomeOf([&] { return channel->open(); }), Outcome::ofReply({}));
    const auto body = std::make_shared<Bytes>(std::size_t{8} << 20);
    std::vector<TaskHandle<Reply>> writes;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i) {
        writes.push_back(Concurrency::spawn([channel, body]() -> Task<Reply> {
            co_return co_await channel->process(
                Request(FUSE_WRITE, 2, 0, 0, 0, Request::Part::unmanaged(Data(std::span<const std::byte>(*body)))));
        }));
    }
    // Stuck once the socket holds some of the first and it has not ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int queued = 0;
    while ((::ioctl(ends[1], FIONREAD, &queued) != 0 || queued == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(queued, 0);

    auto closed = std::make_shared<Mailbox<Outcome>>();
    auto closing = Concurrency::spawn([channel, closed]() -> Task<void> {
        try {
            co_await channel->close();
            closed->put(Outcome::ofReply({}));
        } catch (...) {
            closed->put(Outcome::ofError(std::current_exception()));
        }
    });
    ASSERT_EQ(closed->take(), std::optional(Outcome::ofReply({})));
    closing.waitBlocking();
    // Each ended: cut short (`closed`), or refused once the close had begun.
    for (auto& write : writes) {
        const auto outcome = wait(write);
        EXPECT_TRUE(outcome == Outcome::ofChannel(Channel::Error::closed) ||
                    outcome == Outcome::ofChannel(Channel::Error::notConnected))
            << outcome;
    }
    // The peer sees the end of the connection after what was sent.
    std::vector<char> sink(1 << 16);
    while (::read(ends[1], sink.data(), sink.size()) > 0) {
    }
    ::close(ends[1]);
}

TEST(Channel, LosingThePeerFailsWaitingAndLaterRequests) {
    struct Case {
        const char* name;
        Bytes lastWords;  // sent before the peer closes
    };
    const Case cases[] = {
        {"clean close", {}},
        {"inside a header", Bytes(9)},
        {"inside a body", concat({FusePeer::header(64, 0, 1), countingBytes(30)})},
        {"after a huge len", FusePeer::header(0xFFFFFFF0u, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.open();
        auto waiting = f.start(getattr());
        f.receive();
        f.peer.sendRaw(c.lastWords);
        f.peer.close();
        EXPECT_EQ(wait(waiting), Outcome::ofPosix(ENOTCONN));
        // Nobody could answer any more: a later request fails at once.
        EXPECT_EQ(wait(f.start(getattr())), Outcome::ofPosix(ENOTCONN));
        EXPECT_EQ(f.close(), Outcome::ofReply({}));
    }
}

TEST(Channel, ReleasingAnOpenChannelClosesItsSocket) {
    Fixture f;
    f.open();
    f.channel.reset();
    f.peer.waitForEndOfStream();
}

// MARK: Resources

std::size_t countEntries(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

TEST(ChannelLeaks, AThousandChannelsLeaveNoDescriptorOrThreadBehind) {
    const auto openUseAndClose = [] {
        Fixture f;
        f.open();
        auto handle = f.start(getattr());
        f.peer.reply(f.receive().unique());
        EXPECT_EQ(wait(handle), Outcome::ofReply({}));
        EXPECT_EQ(f.close(), Outcome::ofReply({}));
    };
    Logging::CapturingSink quiet;  // a thousand "socket closed" lines
    // Start what lives for the whole process (the task pool; a sanitizer's
    // helper thread) before counting.
    std::thread([] {}).join();
    openUseAndClose();
    ASSERT_TRUE(Dispatch::quiesce());
    const auto threadsBefore = countEntries("/proc/self/task");
    const auto descriptorsBefore = countEntries("/proc/self/fd");

    for (int i = 0; i < 1000; ++i) {
        openUseAndClose();
    }

    ASSERT_TRUE(Dispatch::quiesce());
    EXPECT_EQ(countEntries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptorsBefore);
}

// MARK: Media that fail

/// A medium a test drives by hand: it records writes, fails them or the
/// deactivation on request, and delivers whatever the test hands it.
class ScriptedMedium final : public ChannelTransportMedium {
public:
    struct Script {
        std::exception_ptr writeError;
        std::exception_ptr deactivateError;
        ReadHandler handler;
        Mailbox<DiscontiguousData> written;
        // When set, a write stays under way (after it was recorded) until it opens.
        std::shared_ptr<VornexTest::AsyncGate> writeGate;
        std::atomic<int> writing{0};
        Mailbox<bool> shutDowns;
        // How many writes were under way when the medium was deactivated.
        Mailbox<int> deactivations;
    };

    explicit ScriptedMedium(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void activate(ReadHandler readHandler) override { script_->handler = std::move(readHandler); }
    Task<void> write(DiscontiguousData data) override {
        if (script_->writeError) {
            std::rethrow_exception(script_->writeError);
        }
        ++script_->writing;
        script_->written.put(std::move(data));
        if (script_->writeGate) {
            co_await script_->writeGate->wait();
        }
        --script_->writing;
    }
    void shutDown() override { script_->shutDowns.put(true); }
    Task<void> deactivate() override {
        script_->deactivations.put(script_->writing.load());
        if (script_->deactivateError) {
            std::rethrow_exception(script_->deactivateError);
        }
        co_return;
    }

private:
    std::shared_ptr<Script> script_;
};

struct ScriptedFixture {
    ScriptedFixture() : channel(std::make_shared<Channel>(std::make_unique<ScriptedMedium>(script))) {
        EXPECT_EQ(outcomeOf([&] { return channel->open(); }), Outcome::ofReply({}));
    }

    /// The unique id of the next request written.
    std::uint64_t nextWritten() {
        auto data = script->written.take();
        if (!data) {
            throw std::runtime_error("nothing written");
        }
        return data->withUnsafeValue<fuse_in_header>(0, [](const fuse_in_header& h) { return h.unique; });
    }

    void deliver(Bytes message,
                 ChannelTransportMedium::DeliveringThread thread = ChannelTransportMedium::DeliveringThread::busy) {
        script->handler(ChannelTransportMedium::ReadResult::success(DiscontiguousData(Data(std::span<const std::byte>(message)))),
                        thread);
    }

    std::shared_ptr<ScriptedMedium::Script> script = std::make_shared<ScriptedMedium::Script>();
    std::shared_ptr<Channel> channel;
};

TEST(Channel, AFailedDeactivationLeavesNoRequestWaiting) {
    ScriptedFixture f;
    auto handle = Concurrency::spawn([channel = f.channel]() -> Task<Reply> { co_return co_await channel->process(getattr()); });
    f.nextWritten();
    f.script->deactivateError = std::make_exception_ptr(Foundation::POSIXError(EIO));
    EXPECT_EQ(outcomeOf([&] { return f.channel->close(); }), Outcome::ofPosix(EIO));
    EXPECT_EQ(wait(handle), Outcome::ofChannel(Channel::Error::closed));
    // The channel stays closing for good.
    EXPECT_EQ(outcomeOf([&] { return f.channel->close(); }), Outcome::ofChannel(Channel::Error::unexpectedState));
    EXPECT_EQ(outcomeOf([&] { return f.channel->send(getattr()); }), Outcome::ofChannel(Channel::Error::notConnected));
}

TEST(Channel, CloseReleasesTheMediumOnlyAfterTheWritesUnderWay) {
    // Requests are written on their callers' tasks: a write may still be
    // under way when the close begins, and the medium must not be
    // released beneath it.
    ScriptedFixture f;
    f.script->writeGate = std::make_shared<VornexTest::AsyncGate>();
    auto request = Concurrency::spawn([channel = f.channel]() -> Task<Reply> { co_return co_await channel->process(getattr()); });
    auto message = Concurrency::spawn([channel = f.channel]() -> Task<void> { co_await channel->send(getattr()); });
    f.nextWritten();
    f.nextWritten();
    auto closing = Concurrency::spawn([channel = f.channel]() -> Task<void> { co_await channel->close(); });
    ASSERT_TRUE(f.script->shutDowns.take());
    f.script->writeGate->open();
    EXPECT_EQ(f.script->deactivations.take(), std::optional(0));
    EXPECT_TRUE(closing.waitBlocking().isSuccess());
    // Written before the close marked the channel closing: the request
    // waits for its reply, which the close then fails.
    EXPECT_EQ(wait(request), Outcome::ofChannel(Channel::Error::closed));
    EXPECT_TRUE(message.waitBlocking().isSuccess());
}

TEST(Channel, AWriteToAGonePeerFailsAsALostConnection) {
    // Whether the writer or the reader notices a dead peer first is a matter
    // of timing; the request's error must not be.
    struct Case {
        int written;
        int seen;
    };
    for (const Case c : {Case{EPIPE, ENOTCONN}, Case{ECONNRESET, ENOTCONN}, Case{EIO, EIO}, Case{ENOBUFS, ENOBUFS}}) {
        SCOPED_TRACE(c.written);
        ScriptedFixture f;
        f.script->writeError = std::make_exception_ptr(Foundation::POSIXError(c.written));
        EXPECT_EQ(outcomeOf([&]() -> Task<void> { co_await f.channel->process(getattr()); }), Outcome::ofPosix(c.seen));
        EXPECT_EQ(outcomeOf([&] { return f.channel->send(getattr()); }), Outcome::ofPosix(c.seen));
    }
}

TEST(Channel, AFailedWriteFailsItsRequestAndForgetsIt) {
    ScriptedFixture f;
    f.script->writeError = std::make_exception_ptr(Foundation::POSIXError(EIO));
    const auto request = getattr();
    EXPECT_EQ(outcomeOf([&]() -> Task<void> { co_await f.channel->process(request); }), Outcome::ofPosix(EIO));
    // A late reply for it finds nobody; the channel goes on.
    f.deliver(concat({FusePeer::header(16, 0, request.unique())}));
    f.script->writeError = nullptr;
    auto handle = Concurrency::spawn([channel = f.channel]() -> Task<Reply> { co_return co_await channel->process(getattr()); });
    f.deliver(FusePeer::header(16 + 2, 0, f.nextWritten()));  // len says 18 but the medium gave 16: a short body
    EXPECT_EQ(wait(handle), Outcome::ofReply({}));
    EXPECT_EQ(outcomeOf([&] { return f.channel->close(); }), Outcome::ofReply({}));
}

TEST(Channel, AReplyThatLeavesTheReaderFreeResumesItsCallerOnTheReadersThread) {
    // A reader with nothing more to read runs the caller itself (no pool
    // thread to wake); one with more to read leaves the caller to the pool.
    using Thread = ChannelTransportMedium::DeliveringThread;
    for (const bool failing : {false, true}) {
        for (const Thread thread : {Thread::free, Thread::busy}) {
            SCOPED_TRACE(testing::Message() << "failing " << failing << ", free " << (thread == Thread::free));
            ScriptedFixture f;
            Mailbox<std::thread::id> wentOn;
            // Started here, the caller waits for its reply once this returns.
            auto caller = Concurrency::spawnHere([&, channel = f.channel]() -> Task<void> {
                try {
                    (void)co_await channel->process(getattr());
                } catch (const Foundation::POSIXError&) {
                }
                wentOn.put(std::this_thread::get_id());
            });
            f.deliver(FusePeer::header(16, failing ? -EIO : 0, f.nextWritten()), thread);
            if (thread == Thread::free) {
                ASSERT_EQ(wentOn.delivered(), 1U);  // before the delivery returned
                EXPECT_EQ(wentOn.take(), std::optional(std::this_thread::get_id()));
            } else {
                const auto on = wentOn.take();
                ASSERT_TRUE(on.has_value());
                EXPECT_NE(*on, std::this_thread::get_id());
            }
            EXPECT_TRUE(caller.waitBlocking().isSuccess());
            EXPECT_EQ(outcomeOf([&] { return f.channel->close(); }), Outcome::ofReply({}));
        }
    }
}

TEST(Channel, ClassifiesHeaders) {
    using Type = Channel::MessageType;
    struct Case {
        std::uint64_t unique;
        std::int32_t error;
        std::optional<Type> expected;
    };
    const Case cases[] = {
        {7, 0, Type::reply(7, 0)},
        {7, -2, Type::reply(7, 2)},
        {7, 2, Type::reply(7, -2)},
        {7, INT_MIN, std::nullopt},
        {0, 3, Type::notification(fuse_notify_code{3})},
        {0, 0, Type::notification(fuse_notify_code{0})},
        {0, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        fuse_out_header header{16, c.error, c.unique};
        EXPECT_EQ(Type::classify(header), c.expected) << c.unique << " " << c.error;
    }
}

}  // namespace
}  // namespace ZKChannel
