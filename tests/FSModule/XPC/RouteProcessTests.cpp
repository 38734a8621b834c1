// The route client against a route server running in a program of its own:
// the built-in "version" route (a decimal bundle version, and one that is
// not), an XPC service, row 1 and row 6 results, a one-way call the server rejects, a
// deadline that passes before a late reply, and a server that goes away.

#include <unistd.h>

#include <gtest/gtest.h>

#include "FSModule/XPC/XPCClient.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "OperationTestSupport.h"
#include "RouteTestSupport.h"
#include "tests/FSModule/Foundation/TaskErrors.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKXPC {
namespace {

using Concurrency::Task;
using XPC::Object;
using XPC::Testing::Child;
using namespace Testing;

const XPCRoute<void, std::string> stall("stall");
const XPCRoute<void, void> release("release");

class RouteProcessTests : public ::testing::Test {
protected:
    /// Starts `program` on the service "routes" and waits until it listens.
    std::unique_ptr<Child> launch(const char* program = ROUTE_SERVICE, const std::string& name = "routes") {
        std::vector<std::string> arguments{directory_.path(), name};
        if (geteuid() != 0) {
            arguments.push_back("--trust-owner");
        }
        auto child = std::make_unique<Child>(program, arguments);
        EXPECT_TRUE(XPC::Testing::waitForService(directory_.path(), name));
        return child;
    }

    XPC::Testing::ServiceDirectory directory_;
};

TEST_F(RouteProcessTests, VersionAnswersTheBundleVersionOrMinusOneAndTheServerGoesOn) {
    auto service = launch();
    auto client = XPCClient::machService("routes");
    EXPECT_EQ(Concurrency::runBlocking([client]() { return client->send(version); }).get(), 2);
    EXPECT_EQ(lineStarting(*service, "Info Received"), "Info Received 'version' request");

    auto bad = launch(ROUTE_SERVICE_BAD_VERSION, "bad");
    for (int i = 0; i < 2; ++i) {
        auto badClient = XPCClient::machService("bad");
        EXPECT_EQ(Concurrency::runBlocking([badClient]() { return badClient->send(version); }).get(), -1);
        EXPECT_EQ(lineStarting(*bad, "Error"), "Error Failed to read CFBundleVersion");
    }
}

TEST_F(RouteProcessTests, AnXPCServiceServesUnderItsBundleIdentifierWithoutVersion) {
    const std::string name = "com.orvane.vornex.tests.zkxpc.service";
    Child service(ROUTE_SERVICE, {"xpc", directory_.path()});
    ASSERT_TRUE(XPC::Testing::waitForService(directory_.path(), name));
    auto client = XPCClient::xpcService(name);
    EXPECT_TRUE(Concurrency::runBlocking([client]() { return client->send(row6, false); }).isSuccess());
    client = XPCClient::xpcService(name);
    client->send(XPCRoute<void, void>("version"));  // one way: nothing answers it here
    EXPECT_EQ(lineStarting(service, "Error"), "Error No handler registered for route: <private>");
}

TEST_F(RouteProcessTests, RowOneAndRowSixResultsCrossTheProcessBoundary) {
    auto service = launch();
    // One client per call: the server ends each connection after its request.
    auto client = XPCClient::machService("routes");
    const auto object = Concurrency::runBlocking([client]() { return client->send(row1, Object::int64(41)); });
    EXPECT_EQ(object.get().int64Value(), 42);

    client = XPCClient::machService("routes");
    EXPECT_TRUE(Concurrency::runBlocking([client]() { return client->send(row6, false); }).isSuccess());
    client = XPCClient::machService("routes");
    const auto failure = Concurrency::runBlocking([client]() { return client->send(row6, true); });
    ASSERT_TRUE(failure.failureValue());
    EXPECT_EQ(failure.failureValue()->reason, "forced");
}

TEST_F(RouteProcessTests, AOneWayCallReturnsAtOnceEvenWhenTheServerRejectsIt) {
    auto service = launch();
    auto client = XPCClient::machService("routes");
    client->send(XPCRoute<std::string, void>("unknown"), std::string("hello"));
    EXPECT_EQ(lineStarting(*service, "Error"), "Error No handler registered for route: <private>");
}

TEST_F(RouteProcessTests, ADeadlineEndsTheCallAndTheLateReplyIsDropped) {
    auto service = launch();
    auto client = XPCClient::machService("routes");
    EXPECT_TRUE(VornexTest::errorOf<Concurrency::CancellationError>([client] {
        return client->send(stall, Concurrency::DispatchTime::now() + std::chrono::milliseconds(100));
    }));
    client->send(release);  // the stalled request answers now, to nobody
    client = XPCClient::machService("routes");
    const auto next = Concurrency::runBlocking([client]() { return client->send(stall); });
    EXPECT_EQ(next.get(), "late");
}

TEST_F(RouteProcessTests, AServerThatGoesAwayFailsTheWaitingCallWithInterruptedConnection) {
    auto service = launch();
    auto client = XPCClient::machService("routes");
    auto waiting = Concurrency::spawn([client]() -> Task<bool> {
        try {
            (void)co_await client->send(stall);
        } catch (const ConnectionError& error) {
            co_return error == ConnectionError::interruptedConnection;
        }
        co_return false;
    });
    // Once the server has answered a later request on another connection, the
    // stalled one has reached it too.
    auto probe = XPCClient::machService("routes");
    EXPECT_EQ(Concurrency::runBlocking([probe]() { return probe->send(version); }).get(), 2);
    service->kill();
    EXPECT_TRUE(waiting.waitBlocking().get());
}

}  // namespace
}  // namespace ZKXPC
