#include "Platform/Dispatch/DispatchSourceRead.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/Platform/Dispatch/Gate.h"

namespace Dispatch {
namespace {

using Testing::Counter;
using Testing::Gate;

// A connected stream socket pair; the test reads on `mine` through a source
// and writes on `peer`.
struct SocketPair {
    int mine = -1;
    int peer = -1;

    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        mine = fds[0];
        peer = fds[1];
        // Non-blocking, so that a delivery without data shows up as EAGAIN
        // instead of hanging the handler.
        ::fcntl(mine, F_SETFL, ::fcntl(mine, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        closeMine();
        closePeer();
    }
    void closeMine() {
        if (mine >= 0) {
            ::close(mine);
            mine = -1;
        }
    }
    void closePeer() {
        if (peer >= 0) {
            ::close(peer);
            peer = -1;
        }
    }
    void send(int messages) const {
        for (int i = 0; i < messages; ++i) {
            const std::uint32_t message = 0xC0DE0000u + static_cast<std::uint32_t>(i);
            ASSERT_EQ(::send(peer, &message, sizeof message, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof message));
        }
    }
};

// Reads one 4-byte message per event, as a framing reader does, and records
// what each event found.
struct Reader {
    std::mutex mutex;
    int messages = 0;
    int endOfStream = 0;
    int empty = 0;  // events with nothing to read: must not happen
    Counter events;

    void onEvent(int fd) {
        std::uint32_t message = 0;
        const ssize_t n = ::read(fd, &message, sizeof message);
        {
            std::lock_guard lock(mutex);
            if (n == static_cast<ssize_t>(sizeof message)) {
                ++messages;
            } else if (n == 0) {
                ++endOfStream;
            } else {
                ++empty;
            }
        }
        events.increment();
    }
    int messageCount() {
        std::lock_guard lock(mutex);
        return messages;
    }
    int emptyCount() {
        std::lock_guard lock(mutex);
        return empty;
    }
};

// Waits until every item queued so far on `queue` has run.
void barrier(DispatchQueue& queue) {
    queue.sync([] {});
}

// Returns once the epoll thread has handed on what it had to report for the
// descriptors readable at the call: it makes a second descriptor readable
// after them and waits for its handler. epoll reports descriptors in the
// order they became readable, and its thread hands them on one at a time.
void passEpollThread() {
    SocketPair markerSockets;
    auto markerQueue = DispatchQueue::create("com.orvane.vornex.queue.test.marker");
    auto marker = DispatchSourceRead::create(markerSockets.mine, markerQueue);
    Gate markerSeen;
    marker->setEventHandler([&] {
        std::uint32_t message = 0;
        (void)::read(markerSockets.mine, &message, sizeof message);
        markerSeen.open();
    });
    marker->activate();
    markerSockets.send(1);
    EXPECT_TRUE(markerSeen.wait());
    marker->cancel();
    barrier(*markerQueue);
}

constexpr struct {
    const char* name;
    DispatchSourceRead::Delivery delivery;
} kDeliveries[] = {
    {"queued", DispatchSourceRead::Delivery::queued},
    {"immediate when idle", DispatchSourceRead::Delivery::immediateWhenIdle},
};

TEST(DispatchSourceRead, FiresOncePerMessageWhileBytesRemainAndStopsWhenDrained) {
    for (const auto& c : kDeliveries) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        auto queue = DispatchQueue::create("com.orvane.vornex.queue.test.read");
        auto source = DispatchSourceRead::create(sockets.mine, queue, c.delivery);
        Reader reader;
        std::atomic<int> inHandler{0};
        std::atomic<bool> overlapped{false};
        std::atomic<bool> offQueue{false};
        source->setEventHandler([&] {
            if (inHandler.fetch_add(1) != 0) {
                overlapped = true;
            }
            if (!DispatchQueue::isCurrent(*queue)) {
                offQueue = true;
            }
            reader.onEvent(sockets.mine);
            inHandler.fetch_sub(1);
        });

        sockets.send(3);  // already waiting when the source starts
        source->activate();
        ASSERT_TRUE(reader.events.waitFor(3));
        sockets.send(2);
        ASSERT_TRUE(reader.events.waitFor(5));

        source->cancel();
        barrier(*queue);
        EXPECT_EQ(reader.messageCount(), 5);
        EXPECT_EQ(reader.emptyCount(), 0) << "an event was delivered with nothing to read";
        EXPECT_FALSE(overlapped);
        EXPECT_FALSE(offQueue);
    }
}

TEST(DispatchSourceRead, EndOfStreamIsReadable) {
    for (const auto& c : kDeliveries) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        auto queue = DispatchQueue::create("eof");
        auto source = DispatchSourceRead::create(sockets.mine, queue, c.delivery);
        Reader reader;
        std::atomic<bool> cancelledOnce{false};
        source->setEventHandler([&] {
            reader.onEvent(sockets.mine);
            if (reader.endOfStream > 0 && !cancelledOnce.exchange(true)) {
                source->cancel();  // a reader stops at end of stream
            }
        });
        Gate cancelled;
        source->setCancelHandler([&] { cancelled.open(); });
        sockets.send(1);
        sockets.closePeer();
        source->activate();
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(reader.messageCount(), 1);
        EXPECT_EQ(reader.endOfStream, 1);
    }
}

TEST(DispatchSourceRead, SuspendHoldsEventsBackUntilEverySuspendIsResumed) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("suspend");
    auto source = DispatchSourceRead::create(sockets.mine, queue);
    Reader reader;
    Gate entered;
    Gate release;
    source->setEventHandler([&] {
        if (!entered.isOpen()) {
            entered.open();
            ASSERT_TRUE(release.wait());
        }
        reader.onEvent(sockets.mine);
    });
    sockets.send(3);
    source->activate();
    ASSERT_TRUE(entered.wait());
    // Suspended while the first handler runs: it finishes, nothing follows
    // although two messages still wait.
    source->suspend();
    source->suspend();
    release.open();
    ASSERT_TRUE(reader.events.waitFor(1));
    barrier(*queue);
    source->resume();
    barrier(*queue);
    EXPECT_EQ(reader.messageCount(), 1);

    source->resume();
    ASSERT_TRUE(reader.events.waitFor(3));
    source->cancel();
    barrier(*queue);
    EXPECT_EQ(reader.messageCount(), 3);
    EXPECT_EQ(reader.emptyCount(), 0);
}

TEST(DispatchSourceRead, SuspendedBeforeActivationStartsOnResume) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("suspend-inactive");
    auto source = DispatchSourceRead::create(sockets.mine, queue);
    Reader reader;
    source->setEventHandler([&] { reader.onEvent(sockets.mine); });
    sockets.send(2);
    source->suspend();
    source->activate();
    source->resume();
    ASSERT_TRUE(reader.events.waitFor(2));
    source->cancel();
}

TEST(DispatchSourceRead, CancelHandlerRunsAfterTheRunningEventHandlerHasReturned) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("cancel");
    auto source = DispatchSourceRead::create(sockets.mine, queue);
    std::mutex mutex;
    std::vector<std::string> order;
    Gate entered;
    Gate release;
    Gate cancelHandlerRan;
    source->setEventHandler([&] {
        entered.open();
        ASSERT_TRUE(release.wait());
        std::uint32_t message;
        (void)::read(sockets.mine, &message, sizeof message);
        std::lock_guard lock(mutex);
        order.push_back("event");
    });
    source->setCancelHandler([&] {
        EXPECT_TRUE(DispatchQueue::isCurrent(*queue));
        sockets.closeMine();  // the usual owner of the descriptor
        std::lock_guard lock(mutex);
        order.push_back("cancel");
        cancelHandlerRan.open();
    });
    sockets.send(3);  // more than the one event that will run
    source->activate();
    ASSERT_TRUE(entered.wait());

    source->cancel();
    EXPECT_TRUE(source->isCancelled());
    source->cancel();  // idempotent
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty()) << "cancel handler ran while the event handler was running";
    }
    release.open();
    ASSERT_TRUE(cancelHandlerRan.wait());
    barrier(*queue);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"event", "cancel"}));
}

TEST(DispatchSourceRead, CancelBeforeActivateRunsOnlyTheCancelHandler) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("cancel-inactive");
    auto source = DispatchSourceRead::create(sockets.mine, queue);
    std::atomic<int> events{0};
    Gate cancelled;
    source->setEventHandler([&] { ++events; });
    source->setCancelHandler([&] { cancelled.open(); });
    sockets.send(1);
    source->cancel();
    source->activate();  // does nothing now
    ASSERT_TRUE(cancelled.wait());
    barrier(*queue);
    EXPECT_EQ(events.load(), 0);
}

TEST(DispatchSourceRead, CancelWhileSuspendedStillRunsTheCancelHandler) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("cancel-suspended");
    auto source = DispatchSourceRead::create(sockets.mine, queue);
    Gate cancelled;
    source->setCancelHandler([&] { cancelled.open(); });
    source->activate();
    source->suspend();
    source->cancel();
    EXPECT_TRUE(cancelled.wait());
}

TEST(DispatchSourceRead, DroppingTheLastReferenceCancelsAndReleasesHandlers) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("dropped");
    auto held = std::make_shared<int>(0);
    Gate cancelled;
    {
        auto source = DispatchSourceRead::create(sockets.mine, queue);
        source->setEventHandler([held] {});
        source->setCancelHandler([&] { cancelled.open(); });
        source->activate();
    }
    ASSERT_TRUE(cancelled.wait());
    barrier(*queue);
    EXPECT_EQ(held.use_count(), 1);
}

TEST(DispatchSourceRead, HandlersHoldingTheSourceAreReleasedAfterCancel) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("cycle");
    std::weak_ptr<DispatchSourceRead> weak;
    Gate cancelled;
    {
        auto source = DispatchSourceRead::create(sockets.mine, queue);
        weak = source;
        source->setEventHandler([source] { (void)source; });
        source->setCancelHandler([&] { cancelled.open(); });
        source->activate();
        source->cancel();
    }
    ASSERT_TRUE(cancelled.wait());
    barrier(*queue);
    EXPECT_TRUE(weak.expired());
}

// The name of the calling thread: the dispatch layer names its threads
// "dispatch-epoll" and "dispatch-worker".
std::string currentThreadName() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

TEST(DispatchSourceRead, DeliveryPicksTheThreadAndStaysSerialWithTheQueue) {
    using Delivery = DispatchSourceRead::Delivery;
    struct Case {
        const char* name;
        Delivery delivery;
        const char* idleThread;  // where the handler runs while the queue is idle
    };
    const Case cases[] = {
        {"queued", Delivery::queued, "dispatch-worker"},
        {"immediate when idle", Delivery::immediateWhenIdle, "dispatch-epoll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        auto queue = DispatchQueue::create("com.orvane.vornex.queue.test.delivery");
        auto source = DispatchSourceRead::create(sockets.mine, queue, c.delivery);

        // Everything that runs on `queue`, in the order it finished.
        std::mutex mutex;
        std::vector<std::string> ran;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        auto enter = [&] {
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
        };
        auto leave = [&](std::string what) {
            {
                std::lock_guard lock(mutex);
                ran.push_back(std::move(what));
            }
            running.fetch_sub(1);
        };
        auto item = [&](std::string what) {
            return [&, what] {
                enter();
                leave(what);
            };
        };
        auto ranSoFar = [&] {
            std::lock_guard lock(mutex);
            return ran;
        };

        Gate firstEntered;
        Gate firstRelease;
        Counter events;
        source->setEventHandler([&] {
            enter();
            const std::string thread = currentThreadName();
            if (!firstEntered.isOpen()) {
                firstEntered.open();
                EXPECT_TRUE(firstRelease.wait());
            }
            std::uint32_t message = 0;
            EXPECT_EQ(::read(sockets.mine, &message, sizeof message), static_cast<ssize_t>(sizeof message));
            leave("event on " + thread);
            events.increment();
        });

        // The queue is idle when the event comes. An item queued while the
        // handler runs waits for it, wherever it runs.
        sockets.send(1);
        source->activate();
        ASSERT_TRUE(firstEntered.wait());
        queue->async(item("queued during the event"));
        firstRelease.open();
        barrier(*queue);
        EXPECT_EQ(ranSoFar(), (std::vector<std::string>{std::string("event on ") + c.idleThread,
                                                        "queued during the event"}));

        // The queue is busy when the event comes: the handler waits its turn
        // behind the running item, on a worker, and before later items.
        Gate blockerEntered;
        Gate blockerRelease;
        queue->async([&] {
            enter();
            blockerEntered.open();
            EXPECT_TRUE(blockerRelease.wait());
            leave("blocker");
        });
        ASSERT_TRUE(blockerEntered.wait());
        sockets.send(1);
        passEpollThread();  // the event has been handed on
        queue->async(item("queued after the event"));
        EXPECT_EQ(events.value(), 1) << "the handler ran while another item held the queue";
        blockerRelease.open();
        ASSERT_TRUE(events.waitFor(2));
        barrier(*queue);
        EXPECT_EQ(ranSoFar(), (std::vector<std::string>{std::string("event on ") + c.idleThread,
                                                        "queued during the event", "blocker",
                                                        "event on dispatch-worker", "queued after the event"}));
        EXPECT_FALSE(overlapped);

        source->cancel();
        barrier(*queue);
    }
}

// True once every epoll thread of the process waits for its next event; false
// if one is still running at the deadline. A thread that a descriptor wakes
// again and again (readable, or hung up, while its source cannot deliver)
// never waits. Threads are found by the names the dispatch layer gives them.
bool epollThreadComesToRest() {
    std::vector<std::string> stats;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::ifstream comm(task + "/comm");
            std::string name;
            if (entry->d_name[0] != '.' && std::getline(comm, name) && name == "dispatch-epoll") {
                stats.push_back(task + "/stat");
            }
        }
        ::closedir(tasks);
    }
    EXPECT_FALSE(stats.empty()) << "no epoll thread";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const auto& stat : stats) {
        for (;;) {
            // "pid (name) S ...": the state follows the parenthesised name.
            std::ifstream file(stat);
            std::string line;
            std::getline(file, line);
            const auto state = line.rfind(") ");
            if (state != std::string::npos && line.substr(state + 2, 1) == "S") {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
    }
    return true;
}

// A source delivering on the epoll thread stays watched through its
// deliveries; these are the moments it must not be.
TEST(DispatchSourceRead, InlineSourceSuspendedWithBytesUnreadHearsNothingUntilResumed) {
    const struct {
        const char* name;
        bool byItsHandler;  // else by this thread, between events
        bool hangUp;        // the peer goes away while the source is suspended
    } cases[] = {
        {"suspended by its own handler", true, false},
        {"suspended while idle", false, false},
        {"suspended while idle, then hung up", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        auto queue = DispatchQueue::create("inline-suspend");
        auto source = DispatchSourceRead::create(sockets.mine, queue, DispatchSourceRead::Delivery::immediateWhenIdle);
        Reader reader;
        source->setEventHandler([&] {
            reader.onEvent(sockets.mine);
            if (c.byItsHandler && reader.events.value() == 1) {
                source->suspend();  // as a reader that has lost its framing does
            }
        });
        source->activate();
        if (c.byItsHandler) {
            sockets.send(3);
            ASSERT_TRUE(reader.events.waitFor(1));
        } else {
            source->suspend();
            sockets.send(2);
        }
        if (c.hangUp) {
            sockets.closePeer();
        }
        passEpollThread();
        const int heardWhileSuspended = reader.events.value();
        EXPECT_EQ(heardWhileSuspended, c.byItsHandler ? 1 : 0);
        EXPECT_TRUE(epollThreadComesToRest()) << "the epoll thread keeps hearing of a suspended source";

        source->resume();
        ASSERT_TRUE(reader.events.waitFor(heardWhileSuspended + 2));
        source->cancel();
        barrier(*queue);
        EXPECT_EQ(reader.messageCount(), heardWhileSuspended + 2);
        EXPECT_EQ(reader.emptyCount(), 0);
    }
}

TEST(DispatchSourceRead, InlineSourceHandedToAWorkerIsHeardAgainAfterwards) {
    SocketPair sockets;
    auto queue = DispatchQueue::create("inline-busy");
    auto source = DispatchSourceRead::create(sockets.mine, queue, DispatchSourceRead::Delivery::immediateWhenIdle);
    Reader reader;
    source->setEventHandler([&] { reader.onEvent(sockets.mine); });
    source->activate();

    Gate blockerEntered;
    Gate blockerRelease;
    queue->async([&] {
        blockerEntered.open();
        EXPECT_TRUE(blockerRelease.wait());
    });
    ASSERT_TRUE(blockerEntered.wait());
    sockets.send(3);
    passEpollThread();  // the first event waits behind the blocker
    EXPECT_EQ(reader.events.value(), 0);
    EXPECT_TRUE(epollThreadComesToRest()) << "the epoll thread keeps hearing of a source waiting for a worker";

    // The first event runs on a worker and reads one message; the other two
    // need the descriptor watched again.
    blockerRelease.open();
    ASSERT_TRUE(reader.events.waitFor(3));
    source->cancel();
    barrier(*queue);
    EXPECT_EQ(reader.messageCount(), 3);
    EXPECT_EQ(reader.emptyCount(), 0);
}

TEST(DispatchSourceReadDeathTest, OverResumeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SocketPair sockets;
            auto source = DispatchSourceRead::create(sockets.mine, DispatchQueue::create("over"));
            source->resume();
        },
        "Fatal error: Over-resume of a dispatch source");
}

std::size_t countEntries(const char* directory) {
    std::size_t count = 0;
    DIR* dir = ::opendir(directory);
    if (!dir) {
        return 0;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;  // includes the directory's own descriptor while open
}

TEST(DispatchLeaks, ManyQueuesAndSourcesLeaveNoThreadOrDescriptorBehind) {
    // Sanitizer runtimes start a helper thread of their own along with the
    // program's first thread: make that happen before counting.
    std::thread([] {}).join();
    ASSERT_TRUE(quiesce());
    const std::size_t threadsBefore = countEntries("/proc/self/task");
    const std::size_t descriptorsBefore = countEntries("/proc/self/fd");

    constexpr int kChannels = 300;
    for (int round = 0; round < 2; ++round) {
        struct Channel {
            int mine, peer;
            std::shared_ptr<DispatchQueue> readQueue, writeQueue;
            std::shared_ptr<DispatchSourceRead> source;
        };
        std::vector<Channel> channels(kChannels);
        Counter received;
        Counter closed;
        for (auto& channel : channels) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            channel.mine = fds[0];
            channel.peer = fds[1];
            channel.readQueue = DispatchQueue::create("com.orvane.vornex.queue.sockettransportmedium.read");
            channel.writeQueue = DispatchQueue::create("com.orvane.vornex.queue.sockettransportmedium.write");
            channel.source = DispatchSourceRead::create(channel.mine, channel.readQueue);
            const int fd = channel.mine;
            channel.source->setEventHandler([fd, &received] {
                char byte;
                if (::read(fd, &byte, 1) == 1) {
                    received.increment();
                }
            });
            channel.source->setCancelHandler([fd, &closed] {
                ::close(fd);
                closed.increment();
            });
            channel.source->activate();
        }
        for (auto& channel : channels) {
            channel.writeQueue->sync([&] {
                const char byte = 'x';
                ASSERT_EQ(::send(channel.peer, &byte, 1, MSG_NOSIGNAL), 1);
            });
        }
        ASSERT_TRUE(received.waitFor(kChannels));
        for (auto& channel : channels) {
            channel.source->cancel();
        }
        ASSERT_TRUE(closed.waitFor(kChannels));
        for (auto& channel : channels) {
            ::close(channel.peer);
        }
    }

    ASSERT_TRUE(quiesce());
    EXPECT_EQ(countEntries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptorsBefore);
}

}  // namespace
}  // namespace Dispatch
