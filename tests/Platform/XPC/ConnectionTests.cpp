#include "Platform/XPC/Connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <future>
#include <cstring>

#include "Platform/CodeSigning/ProcessWatch.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/CapturingSink.h"
#include "Platform/XPC/Bundle.h"
#include "Platform/XPC/Transaction.h"
#include "Platform/XPC/Wire.h"
#include "Platform/XPC/XPCDictionary.h"
#include "Platform/XPC/XPCSession.h"
#include "XPCTestSupport.h"
#include "tests/support/QuiescentExit.h"

namespace XPC {
namespace {

using Testing::client;
using Testing::Inbox;
using Testing::post;
using Testing::rawConnect;
using Testing::Service;

Object echo(const Object& request) {
    Object reply = Object::createReply(request);
    request.forEach([&](const std::string& key, const Object& value) {
        reply.set(key, value);
        return true;
    });
    return reply;
}

Object message(std::string_view key, Object value) {
    Object dictionary = Object::dictionary();
    dictionary.set(key, std::move(value));
    return dictionary;
}

class ConnectionTests : public ::testing::Test {
protected:
    Testing::ServiceDirectory directory;
};

TEST_F(ConnectionTests, RequestsGetTheirRepliesAndOneWayMessagesNone) {
    Service service("svc", echo);
    auto events = Testing::makeInbox<Object>();
    auto connection = client(Connection::createMachService("svc"), events);

    auto replies = Testing::makeInbox<Object>();
    connection->sendMessageWithReply(message("Question", Object::int64(41)),
                                     post(replies));
    const auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Question").int64Value(), 41);
    EXPECT_EQ(reply->remoteConnection(), connection);
    auto request = service.events->take();
    ASSERT_TRUE(request);
    EXPECT_TRUE(Object::createReply(*request));

    // A one-way message reaches the peer, which cannot reply to it.
    connection->sendMessage(message("Note", Object::boolean(true)));
    auto note = service.events->take();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->get("Note").boolValue(), true);
    EXPECT_FALSE(Object::createReply(*note));

    connection->cancel();
    EXPECT_EQ(events->take(), errorConnectionInvalid());
    // The server's peer sees the end as well.
    EXPECT_EQ(service.events->take(), errorConnectionInvalid());
}

TEST_F(ConnectionTests, EveryReplyHandlerRunsOnceWhenTheConnectionEnds) {
    Service service("svc");  // never answers
    auto events = Testing::makeInbox<Object>();
    auto connection = client(Connection::createMachService("svc"), events);
    auto replies = Testing::makeInbox<Object>();
    for (int i = 0; i < 3; ++i) {
        connection->sendMessageWithReply(Object::dictionary(), post(replies));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(service.events->take());  // all three were delivered
    }
    connection->cancel();
    connection->sendMessageWithReply(Object::dictionary(), post(replies));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(replies->take(), errorConnectionInvalid());
    }
    EXPECT_EQ(events->take(), errorConnectionInvalid());
    EXPECT_EQ(replies->size(), 0u);
    EXPECT_EQ(events->size(), 0u);
}

TEST_F(ConnectionTests, AMissingServiceGivesAnInvalidConnection) {
    auto events = Testing::makeInbox<Object>();
    auto replies = Testing::makeInbox<Object>();
    auto connection = client(Connection::createMachService("nobody"), events);
    connection->sendMessageWithReply(Object::dictionary(), post(replies));
    EXPECT_EQ(replies->take(), errorConnectionInvalid());
    EXPECT_EQ(events->take(), errorConnectionInvalid());

    auto badName = Testing::makeInbox<Object>();
    client(Connection::createMachService("../escape"), badName);
    EXPECT_EQ(badName->take(), errorConnectionInvalid());

    EXPECT_THROW(XPCSession("nobody"), XPCRichError);
}

TEST_F(ConnectionTests, MessagesSentBeforeActivationGoOutOnActivation) {
    Service service("svc", echo);
    auto connection = Connection::createMachService("svc");
    auto replies = Testing::makeInbox<Object>();
    connection->sendMessageWithReply(message("Early", Object::boolean(true)),
                                     post(replies));
    connection->setEventHandler([](const Object&) {});
    connection->activate();
    const auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Early").boolValue(), true);
    connection->cancel();
}

TEST_F(ConnectionTests, PeerCredentialsAreThoseTheKernelRecordedWhenThePeerConnected) {
    // In this process: a handler reaches its peer's credentials from a
    // received request; a named service's client sees the listening process.
    auto seen = Testing::makeInbox<Object>();
    Service service("svc", [seen](const Object& request) {
        const auto peer = request.remoteConnection();
        Object reply = Object::createReply(request);
        reply.set("User", Object::int64(peer->effectiveUserID()));
        reply.set("Group", Object::int64(peer->effectiveGroupID()));
        reply.set("Process", Object::int64(peer->processID()));
        reply.set("Groups", Object::int64(static_cast<std::int64_t>(peer->supplementaryGroupIDs().size())));
        return reply;
    });
    auto events = Testing::makeInbox<Object>();
    auto connection = client(Connection::createMachService("svc"), events);
    auto replies = Testing::makeInbox<Object>();
    connection->sendMessageWithReply(Object::dictionary(), post(replies));
    const auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("User").int64Value(), geteuid());
    EXPECT_EQ(reply->get("Group").int64Value(), getegid());
    EXPECT_EQ(reply->get("Process").int64Value(), getpid());
    EXPECT_EQ(reply->get("Groups").int64Value(), getgroups(0, nullptr));
    EXPECT_EQ(connection->effectiveUserID(), geteuid());
    EXPECT_EQ(connection->processID(), getpid());
    connection->cancel();

    // Nothing to report for a listener or a connection not connected.
    auto listener = Connection::createAnonymousListener();
    EXPECT_EQ(listener->effectiveUserID(), static_cast<uid_t>(-1));
    EXPECT_EQ(listener->effectiveGroupID(), static_cast<gid_t>(-1));
    EXPECT_EQ(listener->processID(), 0);
    EXPECT_TRUE(Connection::createMachService("svc")->supplementaryGroupIDs().empty());

    // A peer that changes its user after connecting, then exits, is still the
    // one the kernel recorded: nothing is looked up afterwards.
    const sockaddr_un address = Testing::serviceAddress(directory, "svc");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            _exit(1);
        }
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::shared_ptr<Connection> peer;
    while (auto next = service.nextPeer()) {
        if (next->processID() == child) {
            peer = next;
            break;
        }
    }
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->effectiveUserID(), geteuid());
    EXPECT_EQ(peer->effectiveGroupID(), getegid());
}

TEST_F(ConnectionTests, MalformedBytesInvalidateTheConnection) {
    Service service("svc", echo);
    const char* garbage[] = {"not a message", ""};
    for (const char* bytes : garbage) {
        const int fd = rawConnect(directory, "svc");
        ASSERT_TRUE(service.nextPeer());
        // Garbage with a descriptor attached: refused, and the descriptor is
        // not kept by the server.
        int pipe[2];
        ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
        ASSERT_GE(Testing::sendWithDescriptor(fd, bytes, std::strlen(bytes), pipe[1]), 0);
        close(pipe[1]);

        EXPECT_EQ(service.events->take(), errorConnectionInvalid()) << '"' << bytes << '"';
        char byte;
        EXPECT_EQ(read(pipe[0], &byte, 1), 0);  // no one holds the write end any more
        close(pipe[0]);
        // The server closed its end.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }
    EXPECT_EQ(service.events->size(), 0u);
}

TEST_F(ConnectionTests, SilentPeersAreClosedAndEachUserHasABoundedNumberOfPeers) {
    auto listener = Connection::createMachService("svc", true);
    ASSERT_EQ(listener->setFirstRequestTimeout(std::chrono::milliseconds(200)), 0);
    ASSERT_EQ(listener->setMaximumPeersPerUser(2), 0);
    EXPECT_NE(listener->setMaximumPeersPerUser(0), 0);
    EXPECT_NE(Connection::createMachService("client")->setFirstRequestTimeout(std::chrono::seconds(1)), 0);
    auto ended = Testing::makeInbox<int>();
    listener->setEventHandler([ended](const Object& event) {
        if (auto peer = event.connectionValue()) {
            peer->setEventHandler([peer, ended](const Object& message) {
                if (message == errorConnectionInvalid()) {
                    ended->post(1);
                } else if (Object reply = Object::createReply(message)) {
                    peer->sendMessage(reply);
                }
            });
            peer->activate();
        }
    });
    listener->activate();
    auto call = [](const std::shared_ptr<Connection>& connection) {
        return Testing::call(connection, Object::dictionary());
    };
    auto events = Testing::makeInbox<Object>();

    // A peer that speaks at once is served; one that says nothing is closed
    // when its time runs out, while the first, older one stays.
    auto speaker = client(Connection::createMachService("svc"), events);
    EXPECT_EQ(call(speaker).type(), Type::dictionary);
    const int silent = rawConnect(directory, "svc");
    const timeval patience{std::chrono::seconds(Testing::patience).count(), 0};
    setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
    close(silent);
    EXPECT_EQ(ended->take(), 1);
    EXPECT_EQ(call(speaker).type(), Type::dictionary);

    // This process's user may have two peers: a third is closed at once,
    // until one of the others has gone.
    auto second = client(Connection::createMachService("svc"), events);
    EXPECT_EQ(call(second).type(), Type::dictionary);
    auto third = client(Connection::createMachService("svc"), events);
    // Closed before or after its request went out: the service hung up either way.
    EXPECT_EQ(call(third), errorConnectionInterrupted());
    second->cancel();
    EXPECT_EQ(ended->take(), 1);
    auto fourth = client(Connection::createMachService("svc"), events);
    EXPECT_EQ(call(fourth).type(), Type::dictionary);
    for (const auto& connection : {speaker, third, fourth}) {
        connection->cancel();
    }
    listener->cancel();
}

TEST_F(ConnectionTests, PacketsQueuedBeforeAResetAreReadFirst) {
    // A raw server answers, then closes with a packet of ours unread, which
    // resets the client's socket. The client is kept busy in its handler
    // meanwhile, so the reply is still queued when the reset arrives.
    const int listener = Testing::rawListener(directory, "raw");
    ASSERT_GE(listener, 0);

    auto busy = Testing::makeInbox<int>();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto events = Testing::makeInbox<Object>();
    auto connection = Connection::createMachService("raw");
    connection->setEventHandler([busy, released, events](const Object& event) {
        if (event.type() == Type::dictionary) {
            busy->post(1);
            released.wait_for(Testing::patience);
        } else {
            events->post(event);
        }
    });
    connection->activate();
    auto replies = Testing::makeInbox<Object>();
    connection->sendMessageWithReply(message("Question", Object::int64(1)), post(replies));
    connection->sendMessage(message("Unread", Object::boolean(true)));

    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::uint8_t> packet(Wire::maximumMessageSize);
    const ssize_t size = recv(peer, packet.data(), packet.size(), 0);
    ASSERT_GT(size, 0);
    const auto question = Wire::decode({packet.data(), static_cast<std::size_t>(size)}, {});
    ASSERT_TRUE(question);
    ASSERT_GT(recv(peer, packet.data(), packet.size(), MSG_PEEK), 0);  // the second packet is here
    const auto note = Wire::encode(message("Busy", Object::boolean(true)), 1, 0, false);
    const auto answer = Wire::encode(message("Answer", Object::int64(2)), 2, question->messageId, false);
    ASSERT_TRUE(note && answer);
    ASSERT_GT(send(peer, note->bytes.data(), note->bytes.size(), MSG_NOSIGNAL), 0);
    ASSERT_EQ(busy->take(), 1);
    ASSERT_GT(send(peer, answer->bytes.data(), answer->bytes.size(), MSG_NOSIGNAL), 0);
    close(peer);
    release.set_value();

    const auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Answer").int64Value(), 2);
    EXPECT_EQ(events->take(), errorConnectionInterrupted());
    EXPECT_EQ(events->take(), errorConnectionInvalid());
    close(listener);
}

TEST_F(ConnectionTests, AMalformedReplyInvalidatesTheClient) {
    // A raw server that answers any packet with garbage.
    const int listener = Testing::rawListener(directory, "raw");
    ASSERT_GE(listener, 0);

    auto events = Testing::makeInbox<Object>();
    auto replies = Testing::makeInbox<Object>();
    auto connection = client(Connection::createMachService("raw"), events);
    connection->sendMessageWithReply(Object::dictionary(), post(replies));
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> request(Wire::maximumMessageSize);
    ASSERT_GT(recv(peer, request.data(), request.size(), 0), 0);
    ASSERT_EQ(send(peer, "VXPC garbage", 12, MSG_NOSIGNAL), 12);

    EXPECT_EQ(replies->take(), errorConnectionInvalid());
    EXPECT_EQ(events->take(), errorConnectionInvalid());
    close(peer);
    close(listener);
}

TEST_F(ConnectionTests, EndpointsLeadToTheirAnonymousListener) {
    Service service(Connection::createAnonymousListener(), [](const Object& message) {
        Object reply = Object::createReply(message);
        reply.set("From", Object::string("listener"));
        return reply;
    });
    const Object endpoint = service.listener()->createEndpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint.type(), Type::endpoint);
    EXPECT_FALSE(Connection::createMachService("svc")->createEndpoint());

    auto events = Testing::makeInbox<Object>();
    auto replies = Testing::makeInbox<Object>();
    auto connection = client(Connection::createFromEndpoint(endpoint), events);
    connection->sendMessageWithReply(Object::dictionary(), post(replies));
    const auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->get("From").stringValue(), "listener");
    connection->cancel();

    // Once the listener is gone, its endpoints lead nowhere.
    service.listener()->cancel();
    auto late = Testing::makeInbox<Object>();
    client(Connection::createFromEndpoint(endpoint), late);
    EXPECT_EQ(late->take(), errorConnectionInvalid());
    auto notAnEndpoint = Testing::makeInbox<Object>();
    client(Connection::createFromEndpoint(Object::string("x")), notAnEndpoint);
    EXPECT_EQ(notAnEndpoint->take(), errorConnectionInvalid());
}

// This test program's own identity is embedded at build time; it is not
// anchored unless its file is root's, so the requirements here do not ask for
// the anchor.
const std::string admits = R"(identifier "com.orvane.vornex.tests.xpc" and certificate leaf[subject.OU] = "4RWN7XQ2PL")";

TEST_F(ConnectionTests, PeerRequirementsAdmitOnlyMatchingPeers) {
    const std::string refuses = R"(identifier "com.orvane.vornex.app")";
    {
        Service service("admitting", echo, admits);
        auto replies = Testing::makeInbox<Object>();
        auto events = Testing::makeInbox<Object>();
        auto connection = client(Connection::createMachService("admitting"), events);
        connection->sendMessageWithReply(Object::dictionary(), post(replies));
        const auto reply = replies->take();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), Type::dictionary);
        connection->cancel();
    }
    // To a refused client, the service hung up: its request fails with the
    // interrupted error, and so does one it sends once it has seen the end
    // (what a second request gets must not depend on whether it went out
    // before the refusal came back or after).
    {
        Service service("refusing", echo, refuses);
        auto replies = Testing::makeInbox<Object>();
        auto events = Testing::makeInbox<Object>();
        auto connection = client(Connection::createMachService("refusing"), events);
        connection->sendMessageWithReply(message("Secret", Object::boolean(true)), post(replies));
        EXPECT_EQ(events->take(), errorConnectionInterrupted());
        EXPECT_EQ(events->take(), errorConnectionInvalid());
        connection->sendMessageWithReply(message("Secret", Object::boolean(true)), post(replies));
        EXPECT_EQ(replies->take(), errorConnectionInterrupted());
        EXPECT_EQ(replies->take(), errorConnectionInterrupted());
        EXPECT_EQ(service.events->take(), errorPeerCodeSigningRequirement());
        EXPECT_EQ(service.events->take(), errorConnectionInvalid());
        EXPECT_EQ(service.events->size(), 0u);  // the request was never dispatched
    }

    // Through an endpoint, the peer is the process that connected through it.
    for (const auto& [requirement, admitted] : {std::pair{admits, true}, std::pair{refuses, false}}) {
        Service anonymous(Connection::createAnonymousListener(), {}, requirement);
        auto events = Testing::makeInbox<Object>();
        auto connection = client(Connection::createFromEndpoint(anonymous.listener()->createEndpoint()), events);
        connection->sendMessage(Object::dictionary());
        const auto first = anonymous.events->take();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->type(), admitted ? Type::dictionary : Type::error) << requirement;
        connection->cancel();
        EXPECT_TRUE(Testing::waitForEnd(*events));
    }

    auto listener = Connection::createAnonymousListener();
    EXPECT_NE(listener->setPeerCodeSigningRequirement("anchor apple"), 0);
    EXPECT_NE(listener->setPeerCodeSigningRequirement(""), 0);
    EXPECT_EQ(listener->setPeerCodeSigningRequirement(refuses), 0);
    EXPECT_NE(Connection::createMachService("svc")->setPeerCodeSigningRequirement(refuses), 0);
}

TEST_F(ConnectionTests, ARefusedPeerIsLoggedWithItsProcessAndTheCheckThatRefusedIt) {
    // Both sides see only an ended connection; the listener's log tells who
    // was refused and why, for a service and for an anonymous listener.
    const std::string refuses = R"(identifier "com.orvane.vornex.app")";
    const std::string line = "Refused process " + std::to_string(getpid()) +
                             ": its executable does not meet the code-signing requirement";
    for (const bool named : {true, false}) {
        Logging::CapturingSink sink;
        Service service = named ? Service("refusing", echo, refuses)
                                : Service(Connection::createAnonymousListener(), {}, refuses);
        auto events = Testing::makeInbox<Object>();
        auto connection = client(named ? Connection::createMachService("refusing")
                                       : Connection::createFromEndpoint(service.listener()->createEndpoint()),
                                 events);
        connection->sendMessage(Object::dictionary());
        EXPECT_EQ(service.events->take(), errorPeerCodeSigningRequirement()) << named;
        EXPECT_TRUE(sink.waitFor(Logging::Level::notice, line, Testing::patience)) << named;
        // The service hung up: the client ends without a cancel of its own,
        // which would keep its socket open until the service's end is read.
        EXPECT_TRUE(Testing::waitForEnd(*events)) << named;
    }
}

TEST_F(ConnectionTests, AOneWayMessageFollowedAtOnceByACancelIsAdmittedAndHandled) {
    // The service checks the sender when it reads the message, which may be
    // long after the client cancelled; the client still holds its end then.
    // In bursts: a client waits for its peer's end a few seconds at most,
    // and a peer's admission takes a while on a loaded machine.
    constexpr int kBursts = 15;
    constexpr int kWidth = 10;
    constexpr int kRounds = kBursts * kWidth;
    // A service that admits starts the process watch, which keeps its
    // socket for the process's life: started, and its trial over, first.
    CodeSigning::ProcessWatch::start();
    CodeSigning::ProcessWatch::waitForTrial(std::chrono::steady_clock::now() + Testing::patience);
    const std::size_t before = Testing::openDescriptorCount();
    {
        Service service("admitting", {}, admits);
        Service anonymous(Connection::createAnonymousListener(), {}, admits);
        const Object endpoint = anonymous.listener()->createEndpoint();

        const std::vector<std::pair<std::string, std::function<std::shared_ptr<Connection>()>>> kinds{
            {"named service", [] { return Connection::createMachService("admitting"); }},
            {"endpoint", [&] { return Connection::createFromEndpoint(endpoint); }},
        };
        for (const auto& [kind, make] : kinds) {
            auto& events = kind == "endpoint" ? *anonymous.events : *service.events;
            std::vector<int> handled;
            int refused = 0;
            for (int burst = 0; burst < kBursts; ++burst) {
                for (int i = burst * kWidth; i < (burst + 1) * kWidth; ++i) {
                    auto connection = make();
                    connection->setEventHandler([](const Object&) {});
                    connection->activate();
                    connection->sendMessage(message("Round", Object::int64(i)));
                    connection->cancel();
                }
                // Each peer ends once, after its message or its refusal.
                for (int ended = 0; ended < kWidth;) {
                    const auto event = events.take();
                    ASSERT_TRUE(event) << kind << ": " << ended << " of " << kWidth << " peers ended";
                    if (event->type() == Type::dictionary) {
                        handled.push_back(static_cast<int>(event->get("Round").int64Value().value_or(-1)));
                    } else if (*event == errorPeerCodeSigningRequirement()) {
                        ++refused;
                    } else if (*event == errorConnectionInvalid()) {
                        ++ended;
                    }
                }
            }
            EXPECT_EQ(refused, 0) << kind;
            std::sort(handled.begin(), handled.end());
            std::vector<int> all(kRounds);
            std::iota(all.begin(), all.end(), 0);
            EXPECT_EQ(handled, all) << kind;
        }
    }
    // Every client socket closes once its peer has ended.
    EXPECT_EQ(Testing::waitForDescriptorCount(before), before);
}

TEST_F(ConnectionTests, OpeningAndClosingAThousandConnectionsLeaksNoDescriptor) {
    // Counted before the listener starts and after it has ended: a client's
    // socket closes a moment after its peer has ended.
    const std::size_t before = Testing::openDescriptorCount();
    auto ended = Testing::makeInbox<int>();
    auto listener = Connection::createMachService("svc", true);
    listener->setEventHandler([&](const Object& event) {
        if (auto peer = event.connectionValue()) {
            peer->setEventHandler([peer, ended](const Object& message) {
                if (message.type() == Type::dictionary) {
                    peer->sendMessage(echo(message));
                    peer->cancel();  // one request per connection
                } else if (message == errorConnectionInvalid()) {
                    ended->post(0);
                }
            });
            peer->activate();
        }
    });
    listener->activate();

    const auto roundTrip = [&] {
        auto events = Testing::makeInbox<Object>();
        auto replies = Testing::makeInbox<Object>();
        auto connection = client(Connection::createMachService("svc"), events);
        connection->sendMessageWithReply(Object::dictionary(), post(replies));
        const auto reply = replies->take();
        connection->cancel();
        // The server may end first: the client then sees the interruption.
        EXPECT_TRUE(Testing::waitForEnd(*events));
        EXPECT_TRUE(ended->take());
        return reply && reply->type() == Type::dictionary;
    };
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        answered += roundTrip() ? 1 : 0;
    }
    EXPECT_EQ(answered, 1000);
    listener->cancel();
    EXPECT_EQ(Testing::waitForDescriptorCount(before), before);
}

TEST_F(ConnectionTests, SessionsSendWithRepliesAndOneWay) {
    Service service("svc", echo);
    XPCSession session("svc");
    auto replies = Testing::makeInbox<std::variant<XPCDictionary, XPCRichError>>();
    XPCDictionary request;
    request.set("Operation", "version");
    session.send(request, post(replies));
    auto reply = replies->take();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<XPCDictionary>(*reply));
    EXPECT_EQ(std::get<XPCDictionary>(*reply).get<std::string>("Operation"), "version");

    XPCDictionary note;
    note.set("BSDName", "disk4");
    session.send(note);
    ASSERT_TRUE(service.events->take());
    const auto received = service.events->take();
    ASSERT_TRUE(received);
    EXPECT_EQ(XPCDictionary(*received).get<std::string>("BSDName"), "disk4");

    session.cancel("done");
    EXPECT_THROW(session.send(note), XPCRichError);
    EXPECT_THROW(session.send(note, [](auto) {}), XPCRichError);
}

TEST_F(ConnectionTests, DictionaryReplySendsANewDictionaryAsTheReply) {
    Service service("svc", [](const Object& request) {
        XPCDictionary answer;
        answer.set("Success", true);
        XPCDictionary(request).reply(answer);
        return Object();
    });
    XPCSession session("svc");
    auto replies = Testing::makeInbox<std::variant<XPCDictionary, XPCRichError>>();
    session.send(XPCDictionary(), post(replies));
    auto reply = replies->take();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<XPCDictionary>(*reply));
    EXPECT_EQ(std::get<XPCDictionary>(*reply).get<bool>("Success"), true);
    EXPECT_EQ(std::get<XPCDictionary>(*reply).object().count(), 1u);
}

TEST(TransactionTests, BeginAndEndAreCounted) {
    const auto before = transactionCount();
    transactionBegin();
    transactionBegin();
    EXPECT_EQ(transactionCount(), before + 2);
    transactionEnd();
    transactionEnd();
    EXPECT_EQ(transactionCount(), before);
    EXPECT_DEATH(transactionEnd(), "Fatal error: Unbalanced XPC transaction");
}

TEST(BundleTests, TheProgramReadsItsEmbeddedPropertyLists) {
    EXPECT_EQ(mainBundleInfoString("CFBundleVersion"), "2");
    EXPECT_EQ(mainBundleInfoString("CFBundleIdentifier"), "com.orvane.vornex.tests.xpc");
    EXPECT_EQ(mainBundleInfoString("CFBundleSupportedPlatforms"), std::nullopt);  // not text
    EXPECT_EQ(mainBundleInfoString("Missing"), std::nullopt);
    const auto launch = embeddedPropertyList("/proc/self/exe", EmbeddedPropertyList::launch);
    ASSERT_TRUE(launch);
    EXPECT_NE(std::string(launch->begin(), launch->end()).find("EnableTransactions"), std::string::npos);
    EXPECT_FALSE(embeddedPropertyList("/nonexistent", EmbeddedPropertyList::launch));
}

}  // namespace
}  // namespace XPC
