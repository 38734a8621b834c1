// Typed XPC dictionary entries (UUIDs, arrays, file handles) and the session
// send with a deadline, against a service listening in this process.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "SerialOrdering.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "FSModule/Foundation/Extensions/XPC/SendWithDeadline.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFoundation {
namespace {

using namespace std::chrono_literals;
using Concurrency::CancellationError;
using Concurrency::ContinuousClock;
using Concurrency::Task;
using Foundation::FileHandle;
using Foundation::UUID;
using XPC::Object;
using XPC::XPCArray;
using XPC::XPCDictionary;
using Handle = std::shared_ptr<FileHandle>;

constexpr UUID::Bytes someBytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

// F_GETFD fails on a closed descriptor. The question is about the number, so a later open that
// reuses the number would make it count as open again.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(XPCDictionaryEntries, UUIDsAndArraysReadBackAndOtherKindsReadAsAbsent) {
    XPCDictionary dictionary;
    dictionary.set("Volume", UUID(someBytes));
    XPCArray options;
    options.append(Object::string("ro"));
    dictionary.set("Options", options);
    // Shaped like a UUID but stored as a string: the typed read goes by the kind of the entry, not
    // by whether its text could be parsed.
    dictionary.set("Text", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    EXPECT_EQ(dictionary["Volume"].type(), XPC::Type::uuid);
    EXPECT_EQ(dictionary.get<UUID>("Volume"), UUID(someBytes));
    const auto array = dictionary.get<XPCArray>("Options");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->object(), options.object());  // the array itself, not a copy
    EXPECT_EQ(*(*array)[0].stringValue(), "ro");

    EXPECT_FALSE(dictionary.get<UUID>("Text"));
    EXPECT_FALSE(dictionary.get<UUID>("Options"));
    EXPECT_FALSE(dictionary.get<XPCArray>("Text"));
    EXPECT_FALSE(dictionary.get<UUID>("Missing"));
    EXPECT_FALSE(dictionary.get<XPCArray>("Missing"));

    // Storing an empty optional removes the key, so of the three entries only "Text" is left in
    // the count below.
    dictionary.set("Volume", std::optional<UUID>());
    dictionary.set("Options", std::optional<XPCArray>());
    EXPECT_FALSE(dictionary["Volume"]);
    EXPECT_FALSE(dictionary["Options"]);
    EXPECT_EQ(dictionary.object().count(), 1u);
}

TEST(XPCDictionaryEntries, FileHandlesAreDuplicatesOwnedByWhoeverHoldsThem) {
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    // From here on the handle owns pipe[1], and dropping its last reference closes it.
    auto mine = std::make_shared<FileHandle>(pipe[1]);
    XPCDictionary dictionary;
    dictionary.set("FileHandle", mine);
    EXPECT_EQ(mine->fileDescriptor(), pipe[1]);  // the caller's handle stays open and the caller's
    EXPECT_TRUE(isOpen(pipe[1]));
    mine.reset();
    EXPECT_FALSE(isOpen(pipe[1]));  // the dictionary keeps a duplicate of its own

    auto first = dictionary.get<Handle>("FileHandle");
    auto second = dictionary.get<Handle>("FileHandle");
    ASSERT_TRUE(first && *first && second && *second);
    const int a = (*first)->fileDescriptor();
    const int b = (*second)->fileDescriptor();
    // Each read hands out a new descriptor, so closing one leaves the other open. Both refer to
    // the same write end, which is why a byte written through `a` arrives at pipe[0].
    EXPECT_NE(a, b);
    EXPECT_EQ(write(a, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(pipe[0], &c, 1), 1);
    first.reset();
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    second.reset();
    EXPECT_FALSE(isOpen(b));

    dictionary.set("FileHandle", std::optional<Handle>());
    EXPECT_FALSE(dictionary["FileHandle"]);
    // Made from a duplicate so that closing the handle leaves pipe[0] alone, which the test closes
    // itself at the end.
    auto closed = std::make_shared<FileHandle>(dup(pipe[0]));
    closed->close();
    dictionary.set("FileHandle", closed);  // nothing to store
    EXPECT_FALSE(dictionary["FileHandle"]);
    // A text that looks like a descriptor number must not be taken for one.
    dictionary.set("Text", "3");
    EXPECT_FALSE(dictionary.get<Handle>("Text"));
    close(pipe[0]);
}

TEST(XPCDictionaryEntries, SubscriptsReadWriteAndChangeInPlace) {
    XPCDictionary dictionary;
    subscript<UUID>(dictionary, "Volume") = UUID(someBytes);
    EXPECT_EQ(subscript<UUID>(dictionary, "Volume").get(), UUID(someBytes));
    // With no type argument, the type comes from the variable being initialised.
    std::optional<UUID> inferred = subscript(dictionary, "Volume");
    EXPECT_EQ(inferred, UUID(someBytes));

    // The body gets the current entry as an optional, empty when the key is absent, and what it
    // leaves there is written back. This first call creates the array with "rw".
    subscript<XPCArray>(dictionary, "Options").modify([](std::optional<XPCArray>& options) {
        if (!options) {
            options.emplace();
        }
        options->append(Object::string("rw"));
    });
    subscript<XPCArray>(dictionary, "Options").modify([](std::optional<XPCArray>& options) {
        // Can be dereferenced unchecked because the call before left an array under this key; the
        // count then becomes 2.
        options->append(Object::string("noatime"));
    });
    EXPECT_EQ(dictionary.get<XPCArray>("Options")->count(), 2u);

    // Leaving the optional empty deletes the entry, just as assigning an empty optional does
    // below.
    subscript<UUID>(dictionary, "Volume").modify([](std::optional<UUID>& volume) { volume.reset(); });
    EXPECT_FALSE(dictionary["Volume"]);
    subscript(dictionary, "Volume") = UUID(someBytes);
    EXPECT_EQ(dictionary.get<UUID>("Volume"), UUID(someBytes));
    subscript(dictionary, "Volume") = std::optional<UUID>();
    EXPECT_FALSE(dictionary["Volume"]);

    // A change that throws writes nothing back.
    dictionary.set("Volume", UUID(someBytes));
    // The body has already emptied its optional when it throws, yet the stored UUID survives,
    // because writing back happens only after a normal return.
    EXPECT_THROW(subscript<UUID>(dictionary, "Volume").modify([](std::optional<UUID>& volume) {
        volume.reset();
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_EQ(dictionary.get<UUID>("Volume"), UUID(someBytes));
}

TEST(UUIDValue, TextIsUpperCaseHyphenatedAndNewOnesAreRandomVersion4) {
    EXPECT_EQ(UUID(someBytes).uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const UUID a, b;
    EXPECT_NE(a, b);
    // The high half of byte 6 holds the version, and the top two bits of byte 8 the variant, which
    // must be binary 10. For example, 0x4A >> 4 is 4, and 0xA3 & 0xC0 is 0x80.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
    EXPECT_NE(std::hash<UUID>()(a), std::hash<UUID>()(b));
}

// A service in this process that hands each request to the test, which
// decides whether and when to answer.
class SessionSendTests : public ::testing::Test {
protected:
    // A client's connection reaches the listener as an event carrying a peer connection. The peer
    // gets its own handler and delivers nothing until it is activated. Dictionaries go to the
    // inbox, while other events, such as the error when a peer goes away, are dropped. The
    // listener is activated before the session is made, so the service is there to connect to.
    void SetUp() override {
        listener_ = XPC::Connection::createMachService("svc", true);
        // The handlers capture the inbox handle by value and not the fixture, since they are
        // called on other threads and should not reach into the fixture's members.
        listener_->setEventHandler([requests = requests](const Object& event) {
            if (auto peer = event.connectionValue()) {
                peer->setEventHandler([requests](const Object& message) {
                    if (message.type() == XPC::Type::dictionary) {
                        requests->post(message);
                    }
                });
                peer->activate();
            }
        });
        listener_->activate();
        session_.emplace("svc");
    }
    // The client side ends before the service it talks to.
    void TearDown() override {
        session_.reset();
        listener_->cancel();
    }

    // A reply has to be created from its request, which is what ties it to the send waiting for
    // it. The connection to answer on also comes from the request, so the tests need not keep
    // track of peers.
    static void answer(const Object& request, std::int64_t value) {
        Object reply = Object::createReply(request);
        reply.set("Value", Object::int64(value));
        request.remoteConnection()->sendMessage(reply);
    }

    static XPCDictionary message(std::int64_t value) {
        XPCDictionary dictionary;
        dictionary.set("Value", std::int64_t(value));
        return dictionary;
    }

    /// Sends and waits at most `limit`.
    XPCDictionary call(XPCDictionary request, std::chrono::nanoseconds limit,
                       std::function<XPCDictionary()> onTimeout = {}) {
        return Concurrency::runBlocking([&]() -> Task<XPCDictionary> {
            // The deadline is an absolute time, computed when the task starts. Capturing the
            // parameters by reference is fine because runBlocking returns only after the task has
            // ended.
            co_return co_await send(*session_, request, ContinuousClock::now() + limit, std::nullopt,
                                    ContinuousClock(), onTimeout);
        });
    }

    // Declared first, so it is constructed before the inbox, the listener and the session, and
    // destroyed after them.
    XPC::Testing::ServiceDirectory directory_;
    const XPC::Testing::SharedInbox<Object> requests = XPC::Testing::makeInbox<Object>();
    std::shared_ptr<XPC::Connection> listener_;
    std::optional<XPC::XPCSession> session_;
};

TEST_F(SessionSendTests, AReplyBeforeTheDeadlineIsReturned) {
    // The answer must come from another thread because `call` blocks this one. The request carries
    // 41 and the reply 42, so the value shows that the reply belongs to this request.
    auto replier = std::thread([&] {
        if (auto request = requests->take()) {
            answer(*request, *request->get("Value").int64Value() + 1);
        }
    });
    const XPCDictionary reply = call(message(41), XPC::Testing::patience);
    replier.join();
    EXPECT_EQ(reply.get<std::int64_t>("Value"), 42);
}

TEST_F(SessionSendTests, AtTheDeadlineTheTimeOutHandlerDecidesAndALateReplyChangesNothing) {
    struct Case {
        const char* name;
        std::function<XPCDictionary()> onTimeout;
        // Checked first. Only when it is empty does throwsCancellation matter, and false then
        // means that the handler's own runtime_error is expected.
        std::optional<std::int64_t> value;  // nothing: the send throws
        bool throwsCancellation;
    };
    const Case cases[] = {
        {"no handler", {}, std::nullopt, true},
        {"handler value", [] { return message(-1); }, -1, false},
        {"handler error", []() -> XPCDictionary { throw std::runtime_error("late"); }, std::nullopt, false},
    };
    // All cases share one session, so each one after the first also shows that the time-out before
    // it left the session usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            // Nobody takes the request from the inbox during these 50 ms, so the deadline is sure
            // to pass unanswered. The handler's -1 then comes back as if it were the reply.
            EXPECT_EQ(call(message(1), 50ms, c.onTimeout).get<std::int64_t>("Value"), c.value);
        } else if (c.throwsCancellation) {
            EXPECT_THROW(call(message(1), 50ms, c.onTimeout), CancellationError);
        } else {
            EXPECT_THROW(call(message(1), 50ms, c.onTimeout), std::runtime_error);
        }
        // The request did arrive; its reply now comes too late and is kept by
        // nobody. The session goes on serving.
        auto request = requests->take();
        ASSERT_TRUE(request);
        // Sent before the next call. If the late reply were matched to the wrong send, the call
        // below would return 7 and not 8.
        answer(*request, 7);
        auto replier = std::thread([&] {
            if (auto next = requests->take()) {
                answer(*next, 8);
            }
        });
        EXPECT_EQ(call(message(2), XPC::Testing::patience).get<std::int64_t>("Value"), 8);
        replier.join();
    }
}

TEST_F(SessionSendTests, AConnectionErrorIsThrown) {
    auto closer = std::thread([&] {
        if (auto request = requests->take()) {
            // Cuts the service's end of the connection while the request is unanswered. The send
            // must then fail with the connection's error and not wait for its deadline.
            request->remoteConnection()->cancel();
        }
    });
    try {
        call(message(1), XPC::Testing::patience);
        ADD_FAILURE() << "no error";
    } catch (const XPC::XPCRichError& error) {
        EXPECT_EQ(error.kind(), XPC::ErrorKind::connectionInterrupted);
    }
    closer.join();
}

TEST_F(SessionSendTests, CancellingTheWaitingTaskEndsTheWaitLikeTheDeadline) {
    auto serial = Concurrency::SerialExecutor::create();
    auto waiting = VornexTest::spawnOnSerial(serial, [&]() -> Task<XPCDictionary> {
        // With an hour to go, only the cancellation can end this wait during the test.
        co_return co_await send(*session_, message(1), ContinuousClock::now() + std::chrono::hours(1), std::nullopt,
                                ContinuousClock());
    });
    ASSERT_TRUE(requests->take());  // the request is out
    VornexTest::drain(serial);      // and the task waits for its reply
    waiting.cancel();
    // The same error as a deadline that passes with no time-out handler.
    EXPECT_THROW(waiting.waitBlocking().get(), CancellationError);
}

}  // namespace
}  // namespace ZKFoundation
