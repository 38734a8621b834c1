// The operation server in a program of its own (`run()` for real): "version",
// rejected requests, the reply forms, descriptors both ways, an endpoint
// carried through the server to a third process, peer requirements, the XPC
// service start and a bundle version that is not a number.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "OperationTestSupport.h"

namespace ZKXPC {
namespace {

using Concurrency::Task;
using XPC::Object;
using Testing::lineStarting;
using XPC::Testing::Child;
using Handle = std::shared_ptr<Foundation::FileHandle>;
using Testing::request;

// Admits every program of the team; the requirement test narrows it.
constexpr const char* teamRequirement = R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")";
constexpr const char* serviceName = "ops";


/// Waits until the socket `name` appears in `directory` (a service listens
/// once its socket is there).
bool waitForService(const std::string& directory, const std::string& name) {
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        return false;
    }
    bool present = std::filesystem::exists(directory + "/" + name);
    const auto deadline = std::chrono::steady_clock::now() + XPC::Testing::patience;
    while (!present && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{watch, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        alignas(inotify_event) char buffer[4096];
        const ssize_t length = read(watch, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            present = present || (event->len > 0 && name == event->name);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    return present;
}

class OperationServerProcessTests : public ::testing::Test {
protected:
    /// Starts `program` as a launch service on "ops" and waits until it listens.
    std::unique_ptr<Child> launch(const char* program = OPERATION_SERVICE, const char* requirement = teamRequirement) {
        std::vector<std::string> arguments{"launch", directory_.path(), serviceName, requirement};
        if (geteuid() != 0) {
            arguments.push_back("--trust-owner");
        }
        auto child = std::make_unique<Child>(program, arguments);
        EXPECT_TRUE(waitForService(directory_.path(), serviceName));
        return child;
    }

    static Object call(const Object& message, bool* ended = nullptr) {
        return Testing::call(XPC::Connection::createMachService(serviceName), message, ended);
    }

    XPC::Testing::ServiceDirectory directory_;
};

TEST_F(OperationServerProcessTests, ALaunchServiceAnswersVersionWithTwoAndEndsTheConnection) {
    auto service = launch();
    bool ended = false;
    const Object reply = call(request("version"), &ended);
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    EXPECT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.get("Version").int64Value(), 2);
    EXPECT_TRUE(ended);
    EXPECT_EQ(lineStarting(*service, "Info"), "Info Received 'version' request");
}

TEST_F(OperationServerProcessTests, UnknownAndMissingOperationsAreLoggedAndGetNoReply) {
    auto service = launch();
    bool ended = false;
    EXPECT_EQ(call(request("frobnicate"), &ended), XPC::errorConnectionInterrupted());
    EXPECT_TRUE(ended);
    EXPECT_EQ(lineStarting(*service, "Error"), "Error Operation '<private>' unsupported");

    ended = false;
    EXPECT_EQ(call(Object::dictionary(), &ended), XPC::errorConnectionInterrupted());
    EXPECT_TRUE(ended);
    EXPECT_EQ(lineStarting(*service, "Error"), "Error Operation missing from request");

    // The service goes on; a reply-form handler that adds nothing still replies.
    const Object empty = call(request("empty-reply"));
    ASSERT_EQ(empty.type(), XPC::Type::dictionary);
    EXPECT_EQ(empty.count(), 0u);
}

TEST_F(OperationServerProcessTests, FileHandlesInDictionariesAreUsableOnTheOtherSide) {
    auto service = launch();

    // To the service: it writes into our pipe.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    XPC::XPCDictionary message(request("write-file"));
    message.set("FileHandle", std::make_shared<Foundation::FileHandle>(ends[1]));  // our end closes here
    EXPECT_EQ(call(message.object()).get("Done").boolValue(), true);
    message.set("FileHandle", std::optional<Handle>());
    char text[8] = {};
    EXPECT_EQ(read(ends[0], text, sizeof text), 5);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(read(ends[0], text, sizeof text), 0);  // nobody holds the write end any more
    close(ends[0]);

    // From the service: the read end of its pipe.
    const Object reply = call(request("open-pipe"));
    ASSERT_EQ(reply.type(), XPC::Type::dictionary);
    const auto handle = XPC::XPCDictionary(reply).get<Handle>("FileHandle");
    ASSERT_TRUE(handle);
    char received[8] = {};
    EXPECT_EQ(read((*handle)->fileDescriptor(), received, sizeof received), 5);
    EXPECT_STREQ(received, "hello");
}

TEST_F(OperationServerProcessTests, AnEndpointCarriedThroughTheServiceLetsAThirdProcessConnectToTheFirst) {
    auto service = launch();  // the second process

    // This process is the first: an anonymous listener served by the operation dispatch.
    auto greeted = XPC::Testing::makeInbox<std::int64_t>();
    XPCLegacyServer first([] { std::abort(); });
    first.registerOperation("hello", XPCLegacyServer::ReplyHandler([greeted](Object request, Object reply) -> Task<void> {
        greeted->post(request.get("Pid").int64Value().value_or(0));
        reply.set("Greeting", Object::string("hi"));
        co_return;
    }));
    auto table = std::make_shared<const XPCLegacyServer::Handlers>(first.handlers());
    auto listener = XPC::Connection::createAnonymousListener();
    listener->setEventHandler([table](const Object& event) {
        if (auto peer = event.connectionValue()) {
            detail::installDispatch(peer, table);
            peer->activate();
        }
    });
    listener->activate();

    Object store = request("store");
    store.set("Endpoint", listener->createEndpoint());
    EXPECT_EQ(call(store).get("Success").boolValue(), true);

    Child third(OPERATION_CLIENT, {"relay", directory_.path(), serviceName});
    EXPECT_EQ(third.readLine(), "reply hi");
    EXPECT_EQ(greeted->take(), third.pid());
    listener->cancel();
}

TEST_F(OperationServerProcessTests, APeerThatFailsTheRequirementGetsNothingDispatched) {
    for (const char* program : {OPERATION_SERVICE, OPERATION_CLIENT, OPERATION_CLIENT_STRANGER}) {
        struct stat status {};
        ASSERT_EQ(stat(program, &status), 0);
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            GTEST_SKIP() << program << " is writable by others (umask?), so it can never be anchored";
        }
    }
    auto service = launch(OPERATION_SERVICE, R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL")"
                                             R"( and identifier "com.orvane.vornex.tests.zkxpc.client")");

    Child stranger(OPERATION_CLIENT_STRANGER, {"record", directory_.path(), serviceName, "stranger"});
    EXPECT_EQ(stranger.readLine(), "error");
    EXPECT_EQ(stranger.wait(), 0);
    Child admitted(OPERATION_CLIENT, {"record", directory_.path(), serviceName, "admitted"});
    EXPECT_EQ(admitted.readLine(), "reply");
    // The stranger was turned away before anything of it was dispatched: the
    // first request the service ever ran is the admitted one's.
    EXPECT_EQ(lineStarting(*service, "dispatched"), "dispatched admitted");
}

TEST_F(OperationServerProcessTests, AnXPCServiceServesUnderItsBundleIdentifierWithoutVersion) {
    const std::string name = "com.orvane.vornex.tests.zkxpc.service";
    Child service(OPERATION_SERVICE, {"xpc", directory_.path()});
    ASSERT_TRUE(waitForService(directory_.path(), name));
    const Object empty = Testing::call(XPC::Connection::createXPCService(name), request("empty-reply"));
    ASSERT_EQ(empty.type(), XPC::Type::dictionary);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(Testing::call(XPC::Connection::createXPCService(name), request("version")),
              XPC::errorConnectionInterrupted());
}

TEST_F(OperationServerProcessTests, ABundleVersionThatIsNotANumberStopsTheService) {
    auto service = launch(OPERATION_SERVICE_BAD_VERSION);
    EXPECT_EQ(call(request("version")), XPC::errorConnectionInterrupted());
    EXPECT_EQ(lineStarting(*service, "Error"), "Error Failed to read CFBundleVersion");
    EXPECT_EQ(service->wait(), -1);  // killed by its fatal stop, not exited
}

}  // namespace
}  // namespace ZKXPC
