// The launch-service client against services listening in this process: the
// request it sends, the session ended on every path, a failing initializer,
// an unreachable service, a service that ends the request without a reply,
// and one that never answers (the full 10 seconds).

#include "FSModule/FSModule/Service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/XPC/XPCSession.h"
#include "tests/FSModule/Foundation/TaskErrors.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

using namespace std::chrono_literals;
using XPC::Object;
using XPC::XPCDictionary;

/// A Mach service in this process. Each peer's events go to the inbox (the
/// requests, then the invalid error when the peer's connection has ended);
/// `answer` says what to do with a request.
class TestService {
public:
    // Each value differs only in what follows the arrival of a request: `success` replies with
    // Success set to true, `nothing` leaves the request open, and `endConnection` cancels the peer
    // instead of replying.
    enum class Answer { success, nothing, endConnection };

    TestService(std::string name, Answer answer)
        : listener_(XPC::Connection::createMachService(name, true)), events_(XPC::Testing::makeInbox<Object>()) {
        // The handler holds its own copies of the inbox and the answer, not `this`. An event
        // without a connection value, such as an error on the listener itself, is dropped and so
        // never shows up in nextEvent().
        listener_->setEventHandler([events = events_, answer](const Object& event) {
            auto peer = event.connectionValue();
            if (!peer) {
                return;
            }
            peer->setEventHandler([events, answer, peer](const Object& message) {
                // Posted before the type is looked at, so that the error ending a connection
                // reaches the inbox too; the tests read it as proof that the client's session is
                // gone.
                events->post(message);
                if (message.type() != XPC::Type::dictionary) {
                    return;
                }
                if (answer == Answer::success) {
                    Object reply = Object::createReply(message);
                    reply.set("Success", Object::boolean(true));
                    peer->sendMessage(reply);
                } else if (answer == Answer::endConnection) {
                    peer->cancel();
                }
            });
            // The handler has to be in place before activation, since messages can arrive from
            // then on.
            peer->activate();
        });
        listener_->activate();
    }
    ~TestService() { listener_->cancel(); }

    /// The next event of a peer connection.
    Object nextEvent() { return events_->take().value_or(Object()); }

private:
    std::shared_ptr<XPC::Connection> listener_;
    XPC::Testing::SharedInbox<Object> events_;
};

// A type of its own, so that the test can tell the initializer's exception from an error raised by
// the client.
class InitializerFailed : public std::exception {};

TEST(Service, TheSharedInstancesNameTheBrokerAndTheDaemon) {
    EXPECT_EQ(Service::broker().machService(), "4RWN7XQ2PL.com.orvane.vornex.app.launchservice.broker.xpc");
    EXPECT_EQ(Service::daemon().machService(), "4RWN7XQ2PL.com.orvane.vornex.app.launchservice.daemon.xpc");
    // Compares addresses, not values: repeated calls must hand back the same object.
    EXPECT_EQ(&Service::broker(), &Service::broker());
}

TEST(Service, SendsTheInitializersKeysWithItsOwnOperationAndEndsTheSession) {
    // Declared before the service, so it exists when the listener is created and is destroyed
    // after it.
    XPC::Testing::ServiceDirectory directory;
    TestService service("broker", TestService::Answer::success);
    const Foundation::UUID volume;
    const Service client("broker");

    // The lambdas capture locals by reference, which holds because runBlocking() returns only once
    // the call has ended.
    const XPCDictionary reply = Concurrency::runBlocking([&]() {
        return client.process("volume-advertise", [&](XPCDictionary& request) {
            request.set("Volume", volume);
            request.set("Endpoint", Object::string("endpoint"));
            request.set("Operation", "something else");  // replaced
        });
    });
    EXPECT_EQ(reply.get<bool>("Success"), true);

    const Object request = service.nextEvent();
    ASSERT_EQ(request.type(), XPC::Type::dictionary) << request.description();
    const XPCDictionary received(request);
    // Volume, Endpoint and one Operation: the client overwrites the initializer's operation
    // instead of adding to it, and puts no further keys in the message.
    EXPECT_EQ(request.count(), 3u);
    EXPECT_EQ(received.get<std::string>("Operation"), "volume-advertise");
    EXPECT_EQ(received.get<Foundation::UUID>("Volume"), volume);
    EXPECT_EQ(received.get<std::string>("Endpoint"), "endpoint");
    EXPECT_EQ(service.nextEvent(), XPC::errorConnectionInvalid());  // the session is gone
}

TEST(Service, AFailingInitializerSendsNothing) {
    XPC::Testing::ServiceDirectory directory;
    // This service would answer with success, so the failure below can only come from the
    // initializer, and a request sent by mistake would be the first event in the inbox.
    TestService service("daemon", TestService::Answer::success);
    const Service client("daemon");
    const auto error = VornexTest::errorOf<InitializerFailed>([&]() {
        return client.process("device-activate", [](XPCDictionary&) { throw InitializerFailed(); });
    });
    EXPECT_TRUE(error);
    // The session was opened and ended without a message.
    EXPECT_EQ(service.nextEvent(), XPC::errorConnectionInvalid());
}

TEST(Service, AServiceThatCannotBeReachedFailsTheCall) {
    XPC::Testing::ServiceDirectory directory;
    // No listener was created under this name, which is what makes the connection invalid.
    const Service client("nobody");
    const auto error = VornexTest::errorOf<XPC::XPCRichError>([&]() {
        return client.process("version", [](XPCDictionary&) {});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), XPC::ErrorKind::connectionInvalid);
}

TEST(Service, AServiceThatEndsTheRequestWithoutAReplyFailsTheCallWithTheConnectionError) {
    XPC::Testing::ServiceDirectory directory;
    TestService service("broker", TestService::Answer::endConnection);
    const Service client("broker");
    const auto error = VornexTest::errorOf<XPC::XPCRichError>([&]() {
        return client.process("volume-advertise", [](XPCDictionary&) {});
    });
    ASSERT_TRUE(error);
    // Interrupted, not invalid as for an unknown name: the service was reached and had received
    // the request before it cancelled the connection.
    EXPECT_EQ(error->kind(), XPC::ErrorKind::connectionInterrupted);
}

TEST(Service, AServiceThatNeverAnswersFailsTheCallAtTheBoundAndTheSessionEnds) {
    // The product's services wait the usual 10 seconds; this client waits 1.
    EXPECT_EQ(Service::broker().timeout(), 10s);
    EXPECT_EQ(Service::daemon().timeout(), 10s);
    XPC::Testing::ServiceDirectory directory;
    TestService service("broker", TestService::Answer::nothing);
    // The second argument replaces the default bound, so the test takes about one second instead
    // of ten.
    const Service client("broker", 1s);
    // Taken before the call starts, so the measured time covers the whole wait and cannot come out
    // shorter than the bound.
    const auto sent = std::chrono::steady_clock::now();
    const auto error = VornexTest::errorOf<Concurrency::CancellationError>([&]() {
        return client.process("volume-advertise", [](XPCDictionary&) {});
    });
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(error);
    EXPECT_GE(waited, client.timeout());
    // With the bound of 1 second the call must end after at least 1 and in less than 6 seconds;
    // the margin allows for a slow machine.
    EXPECT_LT(waited, client.timeout() + 5s);
    // The order matters: the request did arrive, and only then did the connection end, so the
    // timeout closed the session as well as failing the call.
    EXPECT_EQ(service.nextEvent().type(), XPC::Type::dictionary);
    EXPECT_EQ(service.nextEvent(), XPC::errorConnectionInvalid());
}

}  // namespace
}  // namespace ZKFSModule
