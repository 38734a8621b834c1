// XPC between separate processes: descriptors, endpoints carried through a
// second process, peer requirements checked against the peer process (its
// executable, the code it runs and who sends on its socket), and a peer that
// dies with a request outstanding.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Platform/CodeSigning/Identity.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/ObjectNode.h"
#include "Platform/XPC/Wire.h"
#include "XPCTestSupport.h"

namespace XPC {
namespace {

using Testing::call;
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
        return Testing::client(std::move(connection), events);
    }

    // A service on `listener` that admits only the peer program's identity:
    // what its peers deliver goes to its events, and requests are answered.
    static std::unique_ptr<Testing::Service> guard(std::shared_ptr<Connection> listener) {
        return std::make_unique<Testing::Service>(
            std::move(listener), [](const Object& message) { return Object::createReply(message); },
            R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and identifier "com.orvane.vornex.app")");
    }

    // Whether the peer program can be anchored: not writable by others, and
    // owned by root or, for a developer's own build, by the trusted owner.
    static bool peerProgramCanBeAnchored() {
        struct stat status {};
        if (stat(TEST_PEER, &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        if (geteuid() != 0) {
            CodeSigning::setTrustedOwner(geteuid());
        }
        return true;
    }

    void TearDown() override { CodeSigning::setTrustedOwner(std::nullopt); }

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
    if (!peerProgramCanBeAnchored()) {
        GTEST_SKIP() << "the peer program is writable by others (umask?), so it can never be anchored";
    }
    const auto service = guard(Connection::createMachService("guarded", true));
    const auto& served = service->events;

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
}

TEST_F(MultiProcessTests, AnAdmittedProgramRunningCodeItsUserChoseIsRefused) {
    if (geteuid() != 0 || !peerProgramCanBeAnchored()) {
        GTEST_SKIP() << "needs root (to read other processes and to own a file as another user) and an anchored peer program";
    }
    const auto service = guard(Connection::createMachService("guarded", true));
    const auto& served = service->events;

    // A file of an ordinary user, which the program maps as code.
    const std::string foreign = directory.path() + "/foreign";
    {
        const std::vector<char> page(4096);
        std::ofstream(foreign, std::ios::binary).write(page.data(), static_cast<std::streamsize>(page.size()));
    }
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"a preloaded library", {"LD_PRELOAD=libc.so.6"}, {}},
        {"a library path", {"LD_LIBRARY_PATH=/nonexistent"}, {}},
        {"an audit library", {"LD_AUDIT=/nonexistent/audit.so"}, {}},
        {"a foreign file mapped as code", {}, {foreign}},
    };
    for (const auto& [what, environment, extra] : cases) {
        std::vector<std::string> arguments{"client", directory.path(), "guarded"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Child child(TEST_PEER, arguments, environment);
        EXPECT_EQ(child.readLine(), "error") << what;
        EXPECT_EQ(served->take(), errorPeerCodeSigningRequirement()) << what;
        EXPECT_EQ(served->take(), errorConnectionInvalid()) << what;
    }

    // The program under a tracer (this test) that could rewrite it at will.
    {
        std::vector<std::string> strings{TEST_PEER, "client", directory.path(), "guarded"};
        std::vector<char*> argv;
        for (auto& string : strings) {
            argv.push_back(string.data());
        }
        argv.push_back(nullptr);
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(output[1], STDOUT_FILENO);
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            execv(TEST_PEER, argv.data());
            _exit(127);
        }
        close(output[1]);
        auto traced = Child::adopt(pid, output[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSTOPPED(status));  // at its exec
        ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
        EXPECT_EQ(traced->readLine(), "error");
        EXPECT_EQ(served->take(), errorPeerCodeSigningRequirement());
        EXPECT_EQ(served->take(), errorConnectionInvalid());
    }

    // The same program, left alone, is admitted.
    Child plain(TEST_PEER, {"client", directory.path(), "guarded"});
    EXPECT_EQ(plain.readLine(), "reply");
}

TEST_F(MultiProcessTests, ASocketKeptBesideAnAdmittedProgramIsNeverHeard) {
    if (geteuid() != 0 || !peerProgramCanBeAnchored()) {
        GTEST_SKIP() << "needs root (to read other processes) and an anchored peer program";
    }
    const auto named = guard(Connection::createMachService("guarded", true));
    const auto anonymousListener = Connection::createAnonymousListener();
    const auto anonymous = guard(anonymousListener);
    const Object endpoint = anonymousListener->createEndpoint();
    ASSERT_TRUE(endpoint);

    // Everything the forked processes use is made before they are.
    const int rendezvous = endpoint.node()->descriptor;
    const auto encoded = Wire::encode(request("echo"), 1, 0, true);
    ASSERT_TRUE(encoded);
    const sockaddr_un address = Testing::serviceAddress(directory, "guarded");
    const std::string path = directory.path();
    constexpr int programSocket = 100;  // where the program finds the connection
    const std::string programSocketArgument = std::to_string(programSocket);

    // The attacker makes a connection (through an endpoint, or to the named
    // service) and forks a keeper that holds on to it, then becomes the
    // admitted program, which stays silent or speaks first on the connection.
    // When told, the keeper speaks on it and reports whether it was answered.
    // A socket pair's end is handed to the listener before the exec, stamped
    // with its senders' credentials as this project's clients do; or by the
    // keeper after the program spoke, unstamped, so that the program's message
    // waits in it without credentials.
    struct Case {
        const char* what;
        bool throughEndpoint;
        bool programSpeaksFirst;
        bool stamped;
    };
    const Case cases[] = {
        {"a keeper first, to a named service", false, false, true},
        {"a keeper first, through an endpoint", true, false, true},
        {"a keeper after the admitted program, to a named service", false, true, true},
        {"a keeper after the admitted program, through an endpoint", true, true, true},
        {"a message that came without credentials", true, true, false},
    };
    for (const auto& [what, throughEndpoint, programSpeaksFirst, stamped] : cases) {
        int report[2];
        int output[2];
        int go[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const char* argv[] = {TEST_PEER, programSpeaksFirst ? "speak" : "idle", path.c_str(),
                              programSpeaksFirst ? programSocketArgument.c_str() : "-", nullptr};
        const pid_t attacker = fork();
        ASSERT_GE(attacker, 0);
        if (attacker == 0) {
            int mine = -1;
            int theirs = -1;
            if (throughEndpoint) {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
                    _exit(1);
                }
                mine = pair[0];
                theirs = pair[1];
                const int on = 1;
                if (stamped && (setsockopt(theirs, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
                                Testing::sendWithDescriptor(rendezvous, "", 1, theirs) != 1)) {
                    _exit(1);
                }
            } else {
                mine = socket(AF_UNIX, SOCK_SEQPACKET, 0);
                if (::connect(mine, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    _exit(1);
                }
            }
            if (fork() == 0) {  // the keeper
                char byte;
                if (read(go[0], &byte, 1) != 1) {
                    _exit(1);
                }
                if (throughEndpoint && !stamped && Testing::sendWithDescriptor(rendezvous, &byte, 1, theirs) != 1) {
                    _exit(1);
                }
                // The listener may have closed the connection already (for
                // the program's message): then nothing it sends is heard.
                const timeval timeout{20, 0};
                setsockopt(mine, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                char answer[4096];
                const char verdict =
                    send(mine, encoded->bytes.data(), encoded->bytes.size(), MSG_NOSIGNAL) >= 0 &&
                            recv(mine, answer, sizeof answer, 0) > 0
                        ? 'R'
                        : 'X';
                (void)!write(report[1], &verdict, 1);
                _exit(0);
            }
            if (theirs >= 0) {
                close(theirs);
            }
            dup2(output[1], STDOUT_FILENO);
            if (dup2(mine, programSocket) != programSocket) {  // stays open in the program
                _exit(1);
            }
            execv(TEST_PEER, const_cast<char**>(argv));
            _exit(127);
        }
        close(report[1]);
        close(output[1]);
        close(go[0]);
        auto program = Child::adopt(attacker, output[0]);
        const auto& served = (throughEndpoint ? anonymous : named)->events;
        if (!programSpeaksFirst) {
            EXPECT_EQ(program->readLine(), "ready") << what;
        } else if (stamped) {
            EXPECT_EQ(program->readLine(), "sent") << what;
            EXPECT_EQ(program->readLine(), "reply") << what;
            const auto first = served->take();
            ASSERT_TRUE(first) << what;
            EXPECT_EQ(first->type(), Type::dictionary) << what;
        } else {
            EXPECT_EQ(program->readLine(), "sent") << what;
        }
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        if (programSpeaksFirst && !stamped) {
            EXPECT_EQ(program->readLine(), "error") << what;
        }
        pollfd waiting{report[0], POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(Testing::patience).count())), 1)
            << what;
        char verdict = 0;
        EXPECT_EQ(read(report[0], &verdict, 1), 1);
        close(report[0]);
        EXPECT_EQ(verdict, 'X') << what;
        EXPECT_EQ(served->take(), errorPeerCodeSigningRequirement()) << what;
        EXPECT_EQ(served->take(), errorConnectionInvalid()) << what;
    }
}

TEST_F(MultiProcessTests, AListenerOutOfDescriptorsShedsASilentPeerAndKeepsServing) {
    Child server(TEST_PEER, {"serve-few", directory.path(), "few"});
    ASSERT_EQ(server.readLine(), "ready");
    const int silent = Testing::rawConnect(directory, "few");
    ASSERT_GE(silent, 0);

    // Peers that speak, until the server has no descriptor left: the one that
    // finds it so is served all the same, and the silent peer made room.
    std::vector<std::shared_ptr<Connection>> speakers;
    bool shed = false;
    for (int i = 0; i < 16 && !shed; ++i) {
        speakers.push_back(connect(Connection::createMachService("few")));
        ASSERT_EQ(call(speakers.back(), request("echo")).type(), Type::dictionary) << "peer " << i;
        char byte;
        shed = recv(silent, &byte, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(shed);
    close(silent);

    // With no silent peer left, a newcomer is answered or turned away (once
    // the shed peer's descriptor is closed, there is room for none), never
    // left waiting; and the peers already there are still served.
    const Object answer = call(connect(Connection::createMachService("few")), request("echo"));
    EXPECT_TRUE(answer.type() == Type::dictionary || answer == errorConnectionInterrupted()) << answer.description();
    EXPECT_EQ(call(speakers.front(), request("echo")).type(), Type::dictionary);
    for (const auto& speaker : speakers) {
        speaker->cancel();
    }
}

TEST_F(MultiProcessTests, ARequestOutstandingWhenThePeerDiesGetsInterrupted) {
    auto server = serve("svc");
    auto connection = connect(Connection::createMachService("svc"));
    ASSERT_TRUE(call(connection, request("echo")));
    EXPECT_EQ(call(connection, request("exit")), errorConnectionInterrupted());
    EXPECT_EQ(events->take(), errorConnectionInterrupted());
    EXPECT_EQ(events->take(), errorConnectionInvalid());
    // Nothing more goes out on it, and a later request fails as the
    // outstanding one did.
    EXPECT_EQ(call(connection, request("echo")), errorConnectionInterrupted());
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
