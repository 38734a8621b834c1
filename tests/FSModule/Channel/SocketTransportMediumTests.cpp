#include "FSModule/Channel/Channel/SocketTransportMedium.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "FusePeer.h"
#include "Mailbox.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Logging/CapturingSink.h"

namespace ZKChannel {
namespace {

using Concurrency::runBlocking;
using Concurrency::Task;
using Vornex::Testing::Bytes;
using Vornex::Testing::bytesOf;
using Vornex::Testing::concat;
using Vornex::Testing::countingBytes;
using Vornex::Testing::FusePeer;
using Vornex::Testing::Mailbox;
using ZKChannel::Testing::receivedEverything;
using ReadResult = ChannelTransportMedium::ReadResult;

/// The errno of a failure, or -1 when it is not a POSIX error (0 for success).
int posixCode(const ReadResult& result) {
    if (result.isSuccess()) {
        return 0;
    }
    try {
        std::rethrow_exception(result.exception());
    } catch (const Foundation::POSIXError& error) {
        return error.code();
    } catch (...) {
        return -1;
    }
}

Bytes bytesOfData(const DiscontiguousData& data) {
    return data.withUnsafeBytes([](std::span<const std::byte> bytes) { return Bytes(bytes.begin(), bytes.end()); });
}

/// A medium on the module's end of `peer`, delivering into a mailbox.
struct ActiveMedium {
    explicit ActiveMedium(FusePeer& peer, MessageLimits limits = MessageLimits())
        : socket(peer.takeModuleEnd()), medium(std::make_unique<SocketTransportMedium>(socket, limits)) {
        medium->activate([box = deliveries, threads = threads](ReadResult result,
                                                                ChannelTransportMedium::DeliveringThread thread) {
            threads->put(thread);
            box->put(std::move(result));
        });
    }

    ReadResult next() {
        auto result = deliveries->take();
        if (!result) {
            throw std::runtime_error("no delivery from the medium");
        }
        return std::move(*result);
    }

    void deactivate() {
        runBlocking([this]() -> Task<void> { co_await medium->deactivate(); });
    }

    /// Waits until the medium has read every byte sent so far (a read then
    /// waits for more inside the medium).
    bool drained() const { return receivedEverything(socket); }

    std::shared_ptr<Mailbox<ReadResult>> deliveries = std::make_shared<Mailbox<ReadResult>>();
    // What each delivery said of the delivering thread.
    std::shared_ptr<Mailbox<ChannelTransportMedium::DeliveringThread>> threads =
        std::make_shared<Mailbox<ChannelTransportMedium::DeliveringThread>>();
    int socket;
    std::unique_ptr<SocketTransportMedium> medium;
};

TEST(SocketTransportMedium, DeliversEachMessageWholeAndInOrder) {
    FusePeer peer;
    ActiveMedium active(peer);
    const auto payload = countingBytes(24, 1);
    // Three messages in one burst: a reply with a body, an empty reply, and a
    // header whose `len` is below 16 (no body, so the next message still frames).
    peer.sendRaw(concat({FusePeer::header(16 + 24, 0, 5), payload, FusePeer::header(16, -2, 6),
                         FusePeer::header(3, 0, 7), FusePeer::header(16 + 1, 0, 8), countingBytes(1, 9)}));

    // Only the last one leaves the reader with nothing more to read.
    using Thread = ChannelTransportMedium::DeliveringThread;
    struct Expected {
        std::uint64_t unique;
        std::size_t size;
        Thread thread;
    };
    for (const auto expected : {Expected{5, 40, Thread::busy}, Expected{6, 16, Thread::busy},
                                Expected{7, 16, Thread::busy}, Expected{8, 17, Thread::free}}) {
        auto message = active.next();
        EXPECT_EQ(active.threads->take(), std::optional(expected.thread));
        ASSERT_TRUE(message.isSuccess());
        const auto bytes = bytesOfData(message.get());
        ASSERT_EQ(bytes.size(), expected.size);
        fuse_out_header header;
        std::memcpy(&header, bytes.data(), sizeof header);
        EXPECT_EQ(header.unique, expected.unique);
        EXPECT_EQ(message.get().regions().front()->count(), 16);  // the header is its own region
    }
    active.deactivate();
}

/// Limits that let messages of several body regions through.
MessageLimits withLongMessages() {
    MessageLimits limits;
    limits.maxMessageLength = 4 * static_cast<std::size_t>(SocketTransportMedium::kMaxBodyRegion);
    return limits;
}

TEST(SocketTransportMedium, LargeBodiesArriveInBoundedRegions) {
    FusePeer peer;
    ActiveMedium active(peer, withLongMessages());
    const auto size = static_cast<std::size_t>(SocketTransportMedium::kMaxBodyRegion) + 10;
    const auto payload = countingBytes(size, 3);
    // The socket holds less than this: the reader drains while the peer sends.
    std::thread sender([&] { peer.reply(9, payload); });
    auto message = active.next();
    sender.join();
    ASSERT_TRUE(message.isSuccess());
    EXPECT_EQ(Testing::regionCounts(message.get()),
              (std::vector<std::ptrdiff_t>{16, SocketTransportMedium::kMaxBodyRegion, 10}));
    EXPECT_EQ(bytesOfData(message.get()[RangeFrom{16}]), payload);
    active.deactivate();
}

TEST(SocketTransportMedium, AMessageArrivingInPiecesIsDeliveredWholeOnceComplete) {
    const auto kRegion = static_cast<std::size_t>(SocketTransportMedium::kMaxBodyRegion);
    struct Case {
        const char* name;
        std::size_t firstBody;  // the body size of the first of two messages
        // Where the stream of both messages is cut into pieces; the medium
        // reads each piece before the next is sent.
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {"inside the header", 100, {1, 7, 15}},
        {"at the header/body boundary", 100, {16}},
        {"inside the body", 100, {17, 16 + 50, 16 + 99}},
        {"inside a large body of several regions",
         2 * kRegion + 100,
         {16 + kRegion - 1, 16 + kRegion, 16 + kRegion + 4096, 16 + 2 * kRegion + 99}},
        {"between the messages", 100, {116}},
        {"inside the next message's header", 100, {116 + 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> messages = {
            concat({FusePeer::header(static_cast<std::uint32_t>(16 + c.firstBody), 0, 1),
                    countingBytes(c.firstBody, 1)}),
            concat({FusePeer::header(16 + 24, 0, 2), countingBytes(24, 7)}),
        };
        const Bytes stream = concat({messages[0], messages[1]});
        std::vector<std::size_t> messageEnds = {messages[0].size(), stream.size()};

        FusePeer peer;
        ActiveMedium active(peer, withLongMessages());
        std::size_t sent = 0;
        std::size_t received = 0;
        // Takes every message complete in what was sent so far, and checks
        // that none arrives beyond them.
        auto receiveComplete = [&] {
            for (; received < messages.size() && messageEnds[received] <= sent; ++received) {
                SCOPED_TRACE(received);
                auto message = active.next();
                ASSERT_TRUE(message.isSuccess());
                EXPECT_TRUE(bytesOfData(message.get()) == messages[received]);
                auto regions = Testing::regionCounts(message.get());
                ASSERT_FALSE(regions.empty());
                EXPECT_EQ(regions.front(), 16);
                for (std::size_t i = 1; i + 1 < regions.size(); ++i) {
                    EXPECT_EQ(regions[i], SocketTransportMedium::kMaxBodyRegion);
                }
            }
            EXPECT_EQ(active.deliveries->delivered(), received) << "after " << sent << " bytes";
        };
        std::vector<std::size_t> cuts = c.cuts;
        cuts.push_back(stream.size());
        for (const std::size_t cut : cuts) {
            peer.sendRaw(std::span(stream).subspan(sent, cut - sent));
            sent = cut;
            ASSERT_TRUE(active.drained());
            receiveComplete();
        }
        EXPECT_EQ(received, messages.size());
        active.deactivate();
    }
}

TEST(SocketTransportMedium, MoreMessagesThanOneEventHandsOnAllArriveInOrder) {
    const int count = 3 * SocketTransportMedium::kMaxMessagesPerEvent + 1;
    std::vector<Bytes> replies;
    for (int i = 1; i <= count; ++i) {
        replies.push_back(concat({FusePeer::header(16 + 8, 0, static_cast<std::uint64_t>(i)),
                                  countingBytes(8, static_cast<std::uint8_t>(i))}));
    }
    Bytes burst;
    for (const auto& reply : replies) {
        burst.insert(burst.end(), reply.begin(), reply.end());
    }
    FusePeer peer;
    peer.sendRaw(burst);  // all waiting when the first event comes
    ActiveMedium active(peer);
    for (int i = 0; i < count; ++i) {
        auto message = active.next();
        ASSERT_TRUE(message.isSuccess());
        ASSERT_TRUE(bytesOfData(message.get()) == replies[static_cast<std::size_t>(i)]) << "message " << i;
    }
    active.deactivate();
    EXPECT_EQ(active.deliveries->delivered(), static_cast<std::size_t>(count));
}

TEST(SocketTransportMedium, APeerStalledInsideAMessageHoldsUpNoOtherMedium) {
    struct Case {
        const char* name;
        std::size_t stallAfter;  // bytes of the stalled message sent before the stall
    };
    const Case cases[] = {{"inside the header", 7}, {"inside the body", 16 + 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FusePeer stalledPeer;
        FusePeer otherPeer;
        ActiveMedium stalled(stalledPeer);
        ActiveMedium other(otherPeer);
        const Bytes message = concat({FusePeer::header(16 + 100, 0, 3), countingBytes(100)});
        stalledPeer.sendRaw(std::span(message).first(c.stallAfter));
        ASSERT_TRUE(stalled.drained());

        for (std::uint64_t unique = 10; unique < 13; ++unique) {
            otherPeer.reply(unique, countingBytes(8));
            auto reply = other.next();
            ASSERT_TRUE(reply.isSuccess());
            EXPECT_EQ(reply.get().withUnsafeValue<fuse_out_header>(0, [](const fuse_out_header& h) { return h.unique; }),
                      unique);
        }
        EXPECT_EQ(stalled.deliveries->delivered(), 0u);

        stalledPeer.sendRaw(std::span(message).subspan(c.stallAfter));
        auto completed = stalled.next();
        ASSERT_TRUE(completed.isSuccess());
        EXPECT_TRUE(bytesOfData(completed.get()) == message);
        other.deactivate();
        stalled.deactivate();
    }
}

TEST(SocketTransportMedium, AStreamingPeerDelaysAnotherPeersMessagesOnlyBriefly) {
    // Both media share the process's one epoll thread. One peer has 256 MiB
    // of long messages waiting in its socket; once its medium is reading
    // them, the other peer sends a small message. What delays the small one
    // is the reading done for the stream before it is served: that must be
    // a budget or two (not even a whole long message), not the rest of the
    // stream. Counting what was read, rather than timing it, keeps the bound
    // independent of how loaded the machine is.
    constexpr std::size_t kLongBody = std::size_t{4} << 20;
    constexpr int kLongMessages = 64;
    MessageLimits limits;
    limits.maxMessageLength = 16 + kLongBody;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const int streamingPeer = ends[0];
        // Room for every long message at once (beyond net.core.wmem_max).
        const int room = static_cast<int>(kLongMessages * (kLongBody + 4096));
        if (::setsockopt(streamingPeer, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            GTEST_SKIP() << "needs CAP_NET_ADMIN to queue 256 MiB in one socket";
        }
        const Bytes body(kLongBody, std::byte{7});
        for (int i = 0; i < kLongMessages; ++i) {
            const auto header = FusePeer::header(static_cast<std::uint32_t>(16 + kLongBody), 0, i + 1);
            ASSERT_EQ(::send(streamingPeer, header.data(), header.size(), MSG_DONTWAIT), 16);
            ASSERT_EQ(::send(streamingPeer, body.data(), body.size(), MSG_DONTWAIT),
                      static_cast<ssize_t>(body.size()));
        }
        auto longDelivered = std::make_shared<std::atomic<int>>(0);
        FusePeer smallPeer;
        SocketTransportMedium small(smallPeer.takeModuleEnd());
        // What the stream had delivered when the small message arrived.
        auto arrivals = std::make_shared<Mailbox<int>>();
        small.activate([arrivals, longDelivered](ReadResult, ChannelTransportMedium::DeliveringThread) {
            arrivals->put(longDelivered->load());
        });
        SocketTransportMedium streaming(ends[1], limits);
        auto firstLong = std::make_shared<Mailbox<bool>>();
        streaming.activate([firstLong, longDelivered](ReadResult result, ChannelTransportMedium::DeliveringThread) {
            if (++*longDelivered == 1) {
                firstLong->put(result.isSuccess());
            }
        });
        ASSERT_EQ(firstLong->take(), std::optional(true));  // the stream is being read now

        const int before = longDelivered->load();
        smallPeer.reply(1, countingBytes(8));
        const auto arrived = arrivals->take();
        ASSERT_TRUE(arrived);
        // At most the long message being read when the small one came, and
        // one more whose end a second budget may reach.
        EXPECT_LE(*arrived - before, 2) << *arrived << " of " << kLongMessages << " long messages read first";
        runBlocking([&]() -> Task<void> { co_await streaming.deactivate(); });
        runBlocking([&]() -> Task<void> { co_await small.deactivate(); });
        ::close(streamingPeer);
    }
}

TEST(SocketTransportMedium, EndOfStreamFailsOnceWithEBADMSG) {
    struct Case {
        const char* name;
        Bytes sentBeforeClosing;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"half a header", Bytes(7)},
        {"a header and part of its body", concat({FusePeer::header(100, 0, 3), countingBytes(10)})},
        {"a header claiming 4 GiB", FusePeer::header(0xFFFFFFFF, 0, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FusePeer peer;
        ActiveMedium active(peer);
        peer.sendRaw(c.sentBeforeClosing);
        peer.close();
        EXPECT_EQ(posixCode(active.next()), EBADMSG);
        // A source left armed at end of stream would deliver again and again
        // until the deactivation; one failure is the last delivery.
        active.deactivate();
        EXPECT_EQ(active.deliveries->delivered(), 1u);
    }
}

TEST(SocketTransportMedium, WritesRegionByRegionWithoutInterleaving) {
    FusePeer peer;
    auto medium = std::make_unique<SocketTransportMedium>(peer.takeModuleEnd());
    constexpr int kWriters = 16;
    constexpr int kMessagesEach = 20;
    // Message k is a 40-byte header with unique k, then 5 and 1 bytes, each
    // region filled with k, plus a large region so that sends are partial.
    auto message = [](std::uint64_t unique) {
        fuse_in_header header{};
        header.len = 40 + 5 + 1 + 70000;
        header.unique = unique;
        DiscontiguousData data(Data(std::span<const std::byte>(bytesOf(header))));
        for (std::size_t size : {5, 1, 70000}) {
            data.append(Data(std::span<const std::byte>(Bytes(size, static_cast<std::byte>(unique)))));
        }
        return data;
    };
    std::vector<Concurrency::TaskHandle<void>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(Concurrency::spawn([&, w]() -> Task<void> {
            for (int i = 0; i < kMessagesEach; ++i) {
                co_await medium->write(message(static_cast<std::uint64_t>(w * kMessagesEach + i + 1)));
            }
        }));
    }
    std::vector<bool> seen(kWriters * kMessagesEach + 1, false);
    for (int i = 0; i < kWriters * kMessagesEach; ++i) {
        auto request = peer.receive();
        ASSERT_TRUE(request);
        const auto unique = request->unique();
        ASSERT_LT(unique, seen.size());
        EXPECT_FALSE(seen[unique]);
        seen[unique] = true;
        EXPECT_EQ(request->body, Bytes(5 + 1 + 70000, static_cast<std::byte>(unique)));
    }
    for (auto& writer : writers) {
        writer.waitBlocking().get();
    }
}

TEST(SocketTransportMedium, WritingToAGonePeerFailsWithEPIPE) {
    // Without MSG_NOSIGNAL this test process would die of SIGPIPE.
    FusePeer peer;
    ActiveMedium active(peer);
    peer.close();
    EXPECT_EQ(posixCode(active.next()), EBADMSG);
    const auto outcome = runBlocking([&]() -> Task<ReadResult> {
        try {
            co_await active.medium->write(DiscontiguousData(Data(std::span<const std::byte>(countingBytes(40)))));
            co_return ReadResult::success(DiscontiguousData());
        } catch (...) {
            co_return ReadResult::failure(std::current_exception());
        }
    });
    EXPECT_EQ(posixCode(outcome), EPIPE);
    active.deactivate();
}

TEST(SocketTransportMedium, DeactivationClosesTheSocketOnce) {
    FusePeer peer;
    ActiveMedium active(peer);
    Logging::CapturingSink log;
    active.deactivate();
    peer.waitForEndOfStream();
    const auto expected =
        Logging::Record{Logging::Level::info, "com.orvane.vornex", "channel", "socket closed"};
    EXPECT_EQ(log.records(), std::vector<Logging::Record>{expected});
    EXPECT_THROW(active.deactivate(), Foundation::POSIXError);
    EXPECT_EQ(active.deliveries->delivered(), 0u);
}

TEST(SocketTransportMedium, DeactivationEndsAReadStalledInsideAMessage) {
    FusePeer peer;
    ActiveMedium active(peer);
    // The peer promises 100 bytes, sends 10 and then neither sends nor closes.
    peer.sendRaw(concat({FusePeer::header(100, 0, 3), countingBytes(10)}));
    ASSERT_TRUE(active.drained());  // the read now waits for the other 74 bytes
    active.deactivate();
    peer.waitForEndOfStream();
    // The read that our own shutdown cut short is not reported.
    EXPECT_EQ(active.deliveries->delivered(), 0u);
}

TEST(SocketTransportMedium, ReleasingAnUndeactivatedMediumClosesTheSocket) {
    for (bool activate : {false, true}) {
        FusePeer peer;
        {
            SocketTransportMedium medium(peer.takeModuleEnd());
            if (activate) {
                medium.activate([](ReadResult, ChannelTransportMedium::DeliveringThread) {});
            }
        }
        peer.waitForEndOfStream();
    }
}

// MARK: Bodies received into a request's destination

/// A reader on the module's end of a peer whose replies with `destinationUnique`
/// go to `memory`.
struct DestinationReader {
    DestinationReader(FusePeer& peer, std::span<std::byte> memory, std::uint64_t destinationUnique)
        : socket(peer.takeModuleEnd()),
          destination(std::make_shared<ReceiveDestination>(memory)),
          reader(MessageLimits(), SocketTransportMedium::kMaxBodyRegion,
                 [this, destinationUnique](const fuse_out_header& header) {
                     return header.unique == destinationUnique ? destination : nullptr;
                 }) {}
    ~DestinationReader() { ::close(socket); }

    std::optional<DiscontiguousData> next() {
        reader.socketReadable();
        return reader.next(socket);
    }

    const int socket;
    const std::shared_ptr<ReceiveDestination> destination;
    MessageReader reader;
};

std::uint64_t uniqueOf(const DiscontiguousData& message) {
    return message.withUnsafeValue<fuse_out_header>(0, [](const fuse_out_header& header) { return header.unique; });
}

TEST(MessageReader, ARevokedDestinationIsNeverWrittenAgainAndItsMessageIsDropped) {
    constexpr std::size_t kBody = std::size_t{64} << 10;
    constexpr std::byte kCallers{0xAA};
    FusePeer peer;
    std::vector<std::byte> memory(kBody);
    DestinationReader destinationReader(peer, memory, 5);
    const auto body = countingBytes(kBody, 1);
    const auto half = static_cast<std::ptrdiff_t>(kBody / 2);
    peer.sendRaw(concat({FusePeer::header(16 + kBody, 0, 5), Bytes(body.begin(), body.begin() + half)}));
    EXPECT_FALSE(destinationReader.next()) << "half the body so far";
    EXPECT_TRUE(std::equal(body.begin(), body.begin() + half, memory.begin())) << "received in place";

    destinationReader.destination->revoke();
    std::fill(memory.begin(), memory.end(), kCallers);
    const auto following = concat({FusePeer::header(16 + 3, 0, 6), countingBytes(3)});
    peer.sendRaw(concat({Bytes(body.begin() + half, body.end()), following}));
    const auto message = destinationReader.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(bytesOfData(*message), following) << "the rest of the dropped body kept the framing";
    EXPECT_EQ(std::count(memory.begin(), memory.end(), kCallers), static_cast<std::ptrdiff_t>(kBody));
}

TEST(MessageReader, RevokingWhileABodyStreamsInStopsItsWritesAtOnce) {
    constexpr std::size_t kBody = std::size_t{1} << 20;
    constexpr std::size_t kPiece = std::size_t{16} << 10;
    constexpr std::byte kCallers{0xAA};
    FusePeer peer;
    std::vector<std::byte> memory(kBody);
    DestinationReader destinationReader(peer, memory, 5);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        const auto body = countingBytes(kBody, 1);
        peer.sendRaw(FusePeer::header(16 + kBody, 0, 5));
        for (std::size_t from = 0; from < kBody; from += kPiece) {
            peer.sendRaw(std::span(body).subspan(from, kPiece));
            sent += kPiece;
        }
        peer.sendRaw(concat({FusePeer::header(16 + 3, 0, 6), countingBytes(3)}));
    });
    std::vector<std::uint64_t> delivered;
    std::thread receiver([&] {
        while (delivered.empty() || delivered.back() != 6) {
            pollfd readable{destinationReader.socket, POLLIN, 0};
            if (::poll(&readable, 1, 20000) != 1) {
                ADD_FAILURE() << "nothing more to read";
                return;
            }
            while (auto message = destinationReader.next()) {
                delivered.push_back(uniqueOf(*message));
            }
        }
    });
    // Somewhere inside the body; the reader may be receiving into the
    // destination at this very moment.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent.load() < kBody / 4 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    destinationReader.destination->revoke();
    // The memory is the caller's again: a write from the reader after this
    // is a race for TSan and shows in the bytes.
    std::fill(memory.begin(), memory.end(), kCallers);
    sender.join();
    receiver.join();
    // The body's message is dropped unless it was complete before the revoke.
    EXPECT_TRUE(delivered == std::vector<std::uint64_t>{6} || delivered == (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(std::count(memory.begin(), memory.end(), kCallers), static_cast<std::ptrdiff_t>(kBody));
}

}  // namespace
}  // namespace ZKChannel
