// The operation server's dispatch, registration forms, transactions and
// one-request-per-connection rule, served by a listener in this process
// (everything `run()` does except giving up the thread), plus its fatal stops.

#include "FSModule/XPC/XPCLegacyServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "AsyncGate.h"
#include "FSModule/Common/Loggers.h"
#include "FSModule/XPC/ServiceHost.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/CapturingSink.h"
#include "Platform/XPC/Transaction.h"
#include "OperationTestSupport.h"
#include "tests/support/QuiescentExit.h"

namespace ZKXPC {
namespace {

using Concurrency::Task;
using Logging::Level;
using VornexTest::AsyncGate;
using XPC::Object;
using XPC::Testing::SharedInbox;
using Handlers = XPCLegacyServer::Handlers;
using Testing::eventually;
using Testing::request;

/// A server whose start routine must never be reached in these tests.
std::shared_ptr<XPCLegacyServer> server() {
    // The tests take only the handler table from this server and serve it through a listener of
    // their own, so a call that did reach the start routine would kill the process and not pass
    // unnoticed.
    return std::make_shared<XPCLegacyServer>([] { std::abort(); });
}

class OperationServerTests : public ::testing::Test {
protected:
    ~OperationServerTests() override {
        // A test that never calls `serve()` leaves the pointer null, so the cancel is guarded.
        if (listener_) {
            listener_->cancel();
        }
    }

    /// Serves `handlers` on the service "ops" the way `run()` would.
    void serve(const Handlers& handlers) {
        // The table is copied into a shared constant object that the listener's callback owns.
        // Connections accepted later dispatch on this copy, so it may outlive the server it came
        // from, and operations registered after `serve()` do not reach it.
        auto table = std::make_shared<const Handlers>(handlers);
        listener_ = ServiceHost::listen("ops", R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")",
                                        [table](const std::shared_ptr<XPC::Connection>& connection) {
                                            detail::installDispatch(connection, table);
                                        },
                                        Logger::foundation());
    }

    /// A client connection whose events go to `events`.
    std::shared_ptr<XPC::Connection> connect(const SharedInbox<Object>& events) {
        auto connection = XPC::Connection::createMachService("ops");
        // The handler is in place before activation, so no event can arrive without an inbox to go
        // to.
        connection->setEventHandler(XPC::Testing::post(events));
        connection->activate();
        return connection;
    }

    /// Sends `message` on a new connection to "ops" (see Testing::call).
    static Object call(const Object& message, bool* ended = nullptr) {
        return Testing::call(XPC::Connection::createMachService("ops"), message, ended);
    }

    // Declared before the listener, so it exists when a test starts listening and is destroyed
    // only after the listener pointer has been released.
    XPC::Testing::ServiceDirectory directory_;
    std::shared_ptr<XPC::Connection> listener_;
};

TEST_F(OperationServerTests, EachRegistrationFormReachesItsHandlerAndTheConnectionEndsAfterIt) {
    auto s = server();
    // The raw form gets nothing but the request. It has to build the reply itself and send it over
    // the connection the request came from.
    s->registerOperation("raw", XPCLegacyServer::Handler([](Object request) -> Task<void> {
        Object reply = Object::createReply(request);
        reply.set("Form", Object::string("raw"));
        request.remoteConnection()->sendMessage(reply);
        co_return;
    }));
    // The reply form fills in a reply that the dispatch has prepared. Nothing in the handler sends
    // it; that happens after the handler returns.
    s->registerOperation("reply", XPCLegacyServer::ReplyHandler([](Object request, Object reply) -> Task<void> {
        reply.set("Form", Object::string("reply"));
        reply.set("Echo", request.get("Value"));
        co_return;
    }));
    s->registerOperation("dictionary", XPCLegacyServer::DictionaryHandler([](XPC::XPCDictionary request) -> Task<void> {
        XPC::XPCDictionary reply;
        reply.set("Form", "dictionary");
        request.reply(reply);
        co_return;
    }));
    // A handler that leaves its reply untouched must still produce an answer. The last check of
    // this test expects an empty dictionary, not an error.
    s->registerOperation("nothing", XPCLegacyServer::ReplyHandler([](Object, Object) -> Task<void> { co_return; }));
    serve(s->handlers());

    for (const char* form : {"raw", "reply", "dictionary"}) {
        Object message = request(form);
        message.set("Value", Object::int64(5));
        bool ended = false;
        const Object reply = call(message, &ended);
        // These two checks are assertions because the next line dereferences the text under
        // "Form", which would be null for an error object.
        ASSERT_TRUE(reply) << form;
        ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
        EXPECT_EQ(*reply.get("Form").stringValue(), form);
        EXPECT_TRUE(ended) << form;  // one request per connection
        // Only the reply-form handler copies "Value" to "Echo", so the 5 is looked for in that
        // round alone.
        if (std::string_view(form) == "reply") {
            EXPECT_EQ(reply.get("Echo").int64Value(), 5);
        }
    }
    const Object empty = call(request("nothing"));
    ASSERT_EQ(empty.type(), XPC::Type::dictionary);
    EXPECT_EQ(empty.count(), 0u);
}

TEST_F(OperationServerTests, RejectedRequestsAreLoggedAndTheirConnectionCancelledWithoutReply) {
    auto s = server();
    // Atomic because a handler may run on another thread than the one that reads the counter.
    std::atomic<int> calls = 0;
    s->registerOperation("known", XPCLegacyServer::Handler([&](Object) -> Task<void> {
        ++calls;
        co_return;
    }));
    serve(s->handlers());
    struct Case {
        const char* name;
        Object message;
        bool privateData;
        const char* line;
    };
    // The key is present here but holds a number. Such a request must be logged as missing its
    // operation, not as naming an unsupported one.
    Object numeric = Object::dictionary();
    numeric.set("Operation", Object::int64(1));
    const Case cases[] = {
        {"missing", Object::dictionary(), false, "Operation missing from request"},
        {"not text", numeric, false, "Operation missing from request"},
        {"unknown", request("frobnicate"), false, "Operation '<private>' unsupported"},
        {"unknown, private data shown", request("frobnicate"), true, "Operation 'frobnicate' unsupported"},
        {"other case", request("Known"), true, "Operation 'Known' unsupported"},
    };
    // Taken once, before the loop, so a transaction left open by one case fails the check in that
    // case and in those after it.
    const auto transactions = XPC::transactionCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case keeps the records apart; otherwise the check for exactly one
        // record would also count the lines of earlier cases.
        Logging::CapturingSink capture;
        // This switch is process-wide, so it is set just before the call and turned off right
        // after it. With it off the operation name is logged as <private>; with it on the name
        // itself appears.
        Logging::setPrivateDataEnabled(c.privateData);
        bool ended = false;
        // The reply handler sees the connection go instead of a reply.
        EXPECT_EQ(call(c.message, &ended), XPC::errorConnectionInterrupted());
        EXPECT_TRUE(ended);
        Logging::setPrivateDataEnabled(false);
        const auto records = capture.records();
        // Asserted, not expected, because the next line indexes the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], (Logging::Record{Level::error, "com.orvane.vornex", "foundation", c.line}));
        EXPECT_EQ(XPC::transactionCount(), transactions);
    }
    // The request for "Known" must not have reached the handler of "known" either: operation names
    // are matched with their case.
    EXPECT_EQ(calls, 0);
}

TEST_F(OperationServerTests, ATransactionSpansTheHandlerAndEndsBeforeTheConnection) {
    auto s = server();
    // The handler holds this gate by reference, so the gate has to outlive the request. The inbox
    // is shared and is captured by value.
    AsyncGate release;
    auto running = XPC::Testing::makeInbox<std::int64_t>();
    s->registerOperation("slow", XPCLegacyServer::ReplyHandler([&release, running](Object, Object) -> Task<void> {
        // The count is read inside the handler, when the request's transaction must be open, and
        // posted before the wait so that the test can look at it while the handler is held.
        running->post(XPC::transactionCount());
        co_await release.wait();
    }));
    serve(s->handlers());

    const auto before = XPC::transactionCount();
    auto events = XPC::Testing::makeInbox<Object>();
    auto connection = connect(events);
    auto replies = XPC::Testing::makeInbox<Object>();
    connection->sendMessageWithReply(request("slow"), XPC::Testing::post(replies));
    // Waiting for this value also proves that the handler has started. If 3 transactions were open
    // before, it must report 4.
    EXPECT_EQ(running->take(), before + 1);
    release.open();
    EXPECT_EQ(replies->take().value_or(Object()).type(), XPC::Type::dictionary);
    EXPECT_EQ(events->take(), XPC::errorConnectionInterrupted());
    // No polling is needed: the transaction closes before the connection is ended, so once the
    // client has seen the interruption the count must be back already.
    EXPECT_EQ(XPC::transactionCount(), before);
    connection->cancel();
}

TEST_F(OperationServerTests, AnErrorEscapingAHandlerEndsItsRequestLikeAReturn) {
    auto s = server();
    s->registerOperation("throw", XPCLegacyServer::ReplyHandler([](Object, Object) -> Task<void> {
        // The `co_return` after the throw is never reached, but it makes the lambda a coroutine.
        // The error is therefore stored in the task and surfaces when the task is awaited, not out
        // of the call that creates it.
        throw std::runtime_error("handler failed");
        co_return;
    }));
    serve(s->handlers());
    const auto before = XPC::transactionCount();
    bool ended = false;
    EXPECT_EQ(call(request("throw"), &ended), XPC::errorConnectionInterrupted());  // no reply
    EXPECT_TRUE(ended);
    EXPECT_EQ(XPC::transactionCount(), before);
}

TEST_F(OperationServerTests, TwoRequestsOnOneConnectionBothRunAndTheFirstToFinishEndsIt) {
    auto s = server();
    AsyncGate releaseFirst, releaseSecond;
    auto started = XPC::Testing::makeInbox<std::string>();
    auto finished = XPC::Testing::makeInbox<std::string>();
    s->registerOperation("wait", XPCLegacyServer::ReplyHandler([&releaseFirst, &releaseSecond, started, finished](
                                                                   Object request, Object) -> Task<void> {
        const std::string name = *request.get("Name").stringValue();
        started->post(name);
        // Each request waits at the gate of its own name, which lets the test decide the order in
        // which the two finish.
        AsyncGate& gate = name == "first" ? releaseFirst : releaseSecond;
        co_await gate.wait();
        finished->post(name);
    }));
    serve(s->handlers());

    const auto before = XPC::transactionCount();
    auto events = XPC::Testing::makeInbox<Object>();
    auto connection = connect(events);
    auto replies = XPC::Testing::makeInbox<Object>();
    for (const char* name : {"first", "second"}) {
        Object message = request("wait");
        message.set("Name", Object::string(name));
        connection->sendMessageWithReply(message, XPC::Testing::post(replies));
    }
    // The handlers may start in either order, so the two names are compared as a set.
    std::set<std::string> both{*started->take(), *started->take()};
    EXPECT_EQ(both, (std::set<std::string>{"first", "second"}));
    // Both handlers are held at their gates now, so each must account for one open transaction.
    EXPECT_EQ(XPC::transactionCount(), before + 2);

    // The request sent last is let go first, which shows that the end of the connection follows
    // the first handler to finish and not the order of sending.
    releaseSecond.open();
    EXPECT_EQ(finished->take(), "second");
    EXPECT_EQ(events->take(), XPC::errorConnectionInterrupted());
    // The second's reply went out before the end; the first's can no longer.
    EXPECT_EQ(replies->take().value_or(Object()).type(), XPC::Type::dictionary);
    EXPECT_EQ(replies->take(), XPC::errorConnectionInterrupted());

    // The first handler still runs to its end and closes its transaction.
    releaseFirst.open();
    EXPECT_EQ(finished->take(), "first");
    connection->cancel();
    // Its transaction closes right after the handler returns, in its own task.
    EXPECT_TRUE(eventually([&] { return XPC::transactionCount() == before; }));
}

TEST_F(OperationServerTests, AReplyFormRequestThatExpectsNoReplyIsDroppedAndTheServerGoesOn) {
    auto s = server();
    std::atomic<int> calls = 0;
    s->registerOperation("reply", XPCLegacyServer::ReplyHandler([&](Object, Object) -> Task<void> {
        ++calls;
        co_return;
    }));
    serve(s->handlers());

    Logging::CapturingSink capture;
    const auto before = XPC::transactionCount();
    auto events = XPC::Testing::makeInbox<Object>();
    auto connection = connect(events);
    // A plain send expects no reply, so none can be prepared for the handler. The request has to
    // be dropped before the handler is called.
    connection->sendMessage(request("reply"));
    EXPECT_EQ(events->take(), XPC::errorConnectionInterrupted());
    EXPECT_TRUE(capture.contains(Level::error, "Failed to prepare reply for request"));
    EXPECT_EQ(XPC::transactionCount(), before);
    connection->cancel();

    // The listener must still accept a new connection after the dropped request. The count of 1
    // belongs to this call alone, so the first request never ran the handler.
    EXPECT_EQ(call(request("reply")).type(), XPC::Type::dictionary);
    EXPECT_EQ(calls, 1);
}

TEST(OperationServerRegistration, FactoriesStartWithTheirTablesAndLaterRegistrationsReplace) {
    // Nothing is run here; the factories are only asked for their tables, so no service needs to
    // be listening.
    EXPECT_TRUE(XPCLegacyServer::machService("a", "identifier \"x\"")->handlers().empty());
    EXPECT_TRUE(XPCLegacyServer::xpcService()->handlers().empty());
    auto launch = XPCLegacyServer::launchService("a", "identifier \"x\"");
    ASSERT_EQ(launch->handlers().size(), 1u);
    EXPECT_TRUE(launch->handlers().contains("version"));

    int which = 0;
    // The same name is registered twice, in two different forms. The size must stay 1 and the
    // later handler must be the one that runs, so `which` ends as 2.
    launch->registerOperation("version", XPCLegacyServer::Handler([&](Object) -> Task<void> {
        which = 1;
        co_return;
    }));
    launch->registerOperation("version", XPCLegacyServer::DictionaryHandler([&](XPC::XPCDictionary) -> Task<void> {
        which = 2;
        co_return;
    }));
    ASSERT_EQ(launch->handlers().size(), 1u);
    // Whatever form it was registered in, an entry of the table is called with a plain request
    // object. Blocking until the task ends makes it fine to read the local `which` afterwards.
    Concurrency::runBlocking([&]() -> Task<void> { co_await launch->handlers().at("version")(request("version")); });
    EXPECT_EQ(which, 2);
}

TEST_F(OperationServerTests, TheBuiltInVersionAnswersTheBundleVersion) {
    // This test program's information property list says "CFBundleVersion" = "2".
    Logging::CapturingSink capture;
    // The pointer to this server is dropped at the end of the statement, so the version handler
    // has to work from the copied table. `serve()` applies its own requirement, not the one given
    // here.
    serve(XPCLegacyServer::launchService("ops", "identifier \"x\"")->handlers());
    EXPECT_EQ(call(request("version")).get("Version").int64Value(), 2);
    EXPECT_TRUE(capture.contains(Level::info, "Received 'version' request"));
}

TEST(OperationServerVersion, OnlyASignedDecimalInTheInt64RangeIsAVersion) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> version;
    };
    // A version is at most one sign followed by ASCII digits and nothing else. The range is
    // asymmetric: 9223372036854775808 is one too many, while the same digits with a minus are
    // still accepted. Leading zeros do not mean octal, so "007" is 7.
    const Case cases[] = {
        {"2", 2},
        {"+2", 2},
        {"-2", -2},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1.2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-2", std::nullopt},
        {"--2", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"2\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        // The text is printed in quotes so that a failing case with a space, or with no text at
        // all, can be recognised.
        EXPECT_EQ(ServiceHost::parseBundleVersion(c.text), c.version) << '"' << c.text << '"';
    }
}

TEST(OperationServerDeathTest, RunningASecondServerInOneProcessIsAFatalStop) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The first server's start routine tries to run the second. The second's own routine aborts as
    // well, but without a message, so matching the text tells the intended stop from that abort.
    EXPECT_DEATH(
        {
            auto second = server();
            XPCLegacyServer first([second] { second->run(); });
            first.run();
        },
        "Fatal error");
}

TEST(OperationServerDeathTest, AnUnparsableRequirementIsLoggedAndAFatalStop) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The pattern wants the logged reason first and the stop after it; the group in the middle
    // allows line breaks and other output between them.
    EXPECT_DEATH(XPCLegacyServer::machService("ops", "anchor apple")->run(),
                 "Failed to set XPC peer code signing requirement(.|\n)*Fatal error");
}

}  // namespace
}  // namespace ZKXPC
