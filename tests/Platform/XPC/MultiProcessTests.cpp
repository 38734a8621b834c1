// XPC between separate processes: descriptors, endpoints carried through a
// second process, peer requirements checked against the peer's executable,
// and a peer that dies with a request outstanding.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/CodeSigning/Identity.h"
#include "Platform/XPC/Connection.h"
#include "XPCTestSupport.h"

namespace XPC {
namespace {

using Testing::Child;
using Testing::Inbox;
using Testing::post;

Object request(std::string_view what) {
    Object dictionary = Object::dictionary();
    dictionary.set("Do", Object::string(what));
    return dictionary;
}

class MultiProcessTests : public ::testing::Test {
protected:
    // Starts the peer program serving `name` and waits until it listens.
    std::unique_ptr<Child> serve(const std::string& name) {
        auto child = std::make_unique<Child>(TEST_PEER, std::vector<std::string>{"serve", directory.path(), name});
        EXPECT_EQ(child->readLine(), "ready");
        return child;
    }

    std::shared_ptr<Connection> connect(std::shared_ptr<Connection> connection) {
        connection->setEventHandler(post(events));
        connection->activate();
        return connection;
    }

    Object call(const std::shared_ptr<Connection>& connection, const Object& message) {
        auto replies = Testing::makeInbox<Object>();
        connection->sendMessageWithReply(message, post(replies));
        return replies->take().value_or(Object());
    }

    Testing::ServiceDirectory directory;
    const Testing::SharedInbox<Object> events = Testing::makeInbox<Object>();
};

TEST_F(MultiProcessTests, ADescriptorSentInADictionaryIsUsableByTheReceiver) {
    auto server = serve("svc");
    auto connection = connect(Connection::createMachService("svc"));
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    Object message = request("write-fd");
    message.set("FileHandle", Object::fileDescriptor(pipe[1]));
    close(pipe[1]);

    const Object reply = call(connection, message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.get("Done").boolValue(), true);
    message = Object();  // our copy of the write end goes
    char text[8] = {};
    EXPECT_EQ(read(pipe[0], text, sizeof text), 5);
    EXPECT_STREQ(text, "hello");
    // The receiver closed its duplicate: nobody holds the write end now.
    EXPECT_EQ(read(pipe[0], text, sizeof text), 0);
    close(pipe[0]);
    connection->cancel();
}

TEST_F(MultiProcessTests, AnEndpointCarriedThroughASecondProcessLeadsToTheFirst) {
    auto broker = serve("broker");  // process B keeps what it is given
    Child advertiser(TEST_PEER, {"advertise", directory.path(), "broker"});  // process A
    ASSERT_EQ(advertiser.readLine(), "ready");

    // This process is C: it gets A's endpoint from B and talks to A.
    auto toBroker = connect(Connection::createMachService("broker"));
    const Object fetched = call(toBroker, request("fetch"));
    ASSERT_TRUE(fetched);
    const Object endpoint = fetched.get("Endpoint");
    ASSERT_TRUE(endpoint);
    ASSERT_EQ(endpoint.type(), Type::endpoint);
    toBroker->cancel();

    auto endpointEvents = Testing::makeInbox<Object>();
    auto toAdvertiser = Connection::createFromEndpoint(endpoint);
    toAdvertiser->setEventHandler(post(endpointEvents));
    toAdvertiser->activate();
    const Object reply = call(toAdvertiser, request("echo"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.get("Pid").int64Value(), advertiser.pid());

    // A goes away: the endpoint connection is invalid, and so is its reply.
    advertiser.kill();
    EXPECT_EQ(call(toAdvertiser, request("echo")), errorConnectionInvalid());
    EXPECT_EQ(endpointEvents->take(), errorConnectionInvalid());
}

TEST_F(MultiProcessTests, APeerThatFailsTheRequirementGetsNothingDispatched) {
    struct stat status {};
    ASSERT_EQ(stat(TEST_PEER, &status), 0);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        GTEST_SKIP() << "the peer program is writable by others (umask?), so it can never be anchored";
    }
    if (geteuid() != 0) {
        CodeSigning::setTrustedOwner(geteuid());  // not root: the developer's own builds count as anchored
    }
    auto listener = Connection::createMachService("guarded", true);
    ASSERT_EQ(listener->setPeerCodeSigningRequirement(
                  R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and identifier "com.orvane.vornex.app")"),
              0);
    auto served = Testing::makeInbox<Object>();
    listener->setEventHandler([&](const Object& event) {
        if (auto peer = event.connectionValue()) {
            peer->setEventHandler([peer, served](const Object& message) {
                served->post(message);
                if (Object reply = Object::createReply(message)) {
                    peer->sendMessage(reply);
                }
            });
            peer->activate();
        }
    });
    listener->activate();

    Child admitted(TEST_PEER, {"client", directory.path(), "guarded"});
    EXPECT_EQ(admitted.readLine(), "reply");
    auto first = served->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type(), Type::dictionary);
    EXPECT_EQ(served->take(), errorConnectionInvalid());  // the client cancelled

    Child stranger(TEST_STRANGER, {"client", directory.path(), "guarded"});
    EXPECT_EQ(stranger.readLine(), "error");
    EXPECT_EQ(served->take(), errorPeerCodeSigningRequirement());
    EXPECT_EQ(served->take(), errorConnectionInvalid());
    EXPECT_EQ(served->size(), 0u);  // its request never reached the handler
    listener->cancel();
    CodeSigning::setTrustedOwner(std::nullopt);
}

TEST_F(MultiProcessTests, ARequestOutstandingWhenThePeerDiesGetsInterrupted) {
    auto server = serve("svc");
    auto connection = connect(Connection::createMachService("svc"));
    ASSERT_TRUE(call(connection, request("echo")));
    EXPECT_EQ(call(connection, request("exit")), errorConnectionInterrupted());
    EXPECT_EQ(events->take(), errorConnectionInterrupted());
    EXPECT_EQ(events->take(), errorConnectionInvalid());
    // Nothing more goes out on it.
    EXPECT_EQ(call(connection, request("echo")), errorConnectionInvalid());
}

TEST_F(MultiProcessTests, AnXPCServiceListensUnderItsBundleIdentifier) {
    const std::string name = "com.orvane.vornex.tests.xpcservice";
    // The service is reachable once its socket appears in the directory.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, directory.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    Child service(TEST_PEER, {"service", directory.path(), "-"});
    bool created = false;
    while (!created) {
        pollfd waiting{watch, POLLIN, 0};
        ASSERT_GT(poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(Testing::patience).count())), 0);
        alignas(inotify_event) char buffer[4096];
        const ssize_t length = read(watch, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            created = created || (event->len > 0 && name == event->name);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);

    auto connection = connect(Connection::createXPCService(name));
    const Object reply = call(connection, request("echo"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.get("Pid").int64Value(), service.pid());
    connection->cancel();
}

}  // namespace
}  // namespace XPC
