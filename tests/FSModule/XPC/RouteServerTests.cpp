// The route server's dispatch served by a listener in this process
// (everything `run()` does except giving up the thread): the eleven
// registration shapes on the wire, every rejection with its log line,
// transactions and the per-request context, the built-in "version" route, and
// the fatal stops of `run()`.

#include "FSModule/XPC/XPCServer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "AsyncGate.h"
#include "FSModule/Common/Loggers.h"
#include "FSModule/XPC/ServiceHost.h"
#include "OperationTestSupport.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/CapturingSink.h"
#include "Platform/XPC/Transaction.h"
#include "RouteTestSupport.h"
#include "tests/support/QuiescentExit.h"

namespace ZKXPC {
namespace {

using Concurrency::Task;
using Logging::Level;
using VornexTest::AsyncGate;
using XPC::Object;
using Handlers = XPCServer::Handlers;
using namespace Testing;

// Each test registers handlers on a server, hands a copy of its handler table to a real listener
// on "routes", and sends requests through client connections in the same process. A request passes
// through the installed dispatch into one handler, and the reply or the interruption comes back as
// an object that is rendered to text or compared directly. Inboxes carry what a handler saw back
// to the test thread, and the capturing sink shows what the dispatch logged. Handlers have to be
// registered before the table is served. The death tests at the end skip the fixture and call
// `run()` itself.
constexpr const char* teamRequirement = R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")";

/// A compact rendering of a reply for tables: dictionaries as
/// {key=value,...} in key order, data as its text, other objects by kind.
std::string render(const Object& object) {
    // Table rows without a message hold an empty object, which has to be caught before its type is
    // asked for.
    if (!object) {
        return "none";
    }
    switch (object.type()) {
        case XPC::Type::dictionary: {
            std::string text = "{";
            // The text starts as "{", so a size above 1 means an entry is already there and a
            // comma is due. Returning true goes on to the next key.
            object.forEach([&](const std::string& key, const Object& value) {
                text += (text.size() > 1 ? "," : "") + key + "=" + render(value);
                return true;
            });
            return text + "}";
        }
        // Data is shown as its raw bytes, so JSON keeps its own quotes: a text reply renders as
        // {message="nine"}, a number as {message=6}.
        case XPC::Type::data: return *textOf(object);
        case XPC::Type::int64: return "int64:" + std::to_string(*object.int64Value());
        case XPC::Type::string: return "string:" + *object.stringValue();
        // The interruption gets a word of its own, so a row expecting "interrupted" fails on any
        // other error object.
        case XPC::Type::error: return object == XPC::errorConnectionInterrupted() ? "interrupted" : "error";
        default: return "other";
    }
}

/// A server whose start routine must never be reached in these tests.
std::shared_ptr<XPCServer> server() {
    // An abort does not print "Fatal error", so a death test that waits for that text fails if the
    // start routine is reached.
    return std::make_shared<XPCServer>([] { std::abort(); });
}

class RouteServerTests : public ::testing::Test {
protected:
    // With private data enabled, log lines show route names in clear, as in "route: nope", and the
    // tests can compare them. The setting outlives the fixture object, so the destructor turns it
    // off again.
    RouteServerTests() { Logging::setPrivateDataEnabled(true); }
    ~RouteServerTests() override {
        // The listener is null in a test that never served. Cancelling here, in the destructor
        // body, comes before the log sink and the service directory are destroyed.
        if (listener_) {
            listener_->cancel();
        }
        Logging::setPrivateDataEnabled(false);
    }

    /// Serves `handlers` on the service "routes" the way `run()` would.
    void serve(const Handlers& handlers) {
        // The table is a copy: routes registered on the server afterwards do not reach this
        // listener, and the server object itself may be gone while the listener still answers.
        auto table = std::make_shared<const Handlers>(handlers);
        // Assigning a new listener does not cancel the one before it, so a test that serves twice
        // cancels the first itself.
        listener_ = ServiceHost::listen("routes", teamRequirement,
                                        [table](const std::shared_ptr<XPC::Connection>& connection) {
                                            detail::installRouteDispatch(connection, table);
                                        },
                                        Logger::xpc());
    }

    // Opens a new connection for every call, because the server ends a connection once its request
    // is done; `ended` lets the caller check that.
    static Object call(const Object& message, bool* ended = nullptr) {
        return ZKXPC::Testing::call(XPC::Connection::createMachService("routes"), message, ended);
    }

    /// The error lines of the "xpc" category recorded so far.
    std::vector<std::string> errors() const {
        // Filtering by category and level keeps info lines, such as the one for "version", out of
        // the counts.
        std::vector<std::string> lines;
        for (const auto& record : logs_.records()) {
            if (record.category == "xpc" && record.level == Level::error) {
                lines.push_back(record.message);
            }
        }
        return lines;
    }

    XPC::Testing::ServiceDirectory directory_;
    Logging::CapturingSink logs_;
    std::shared_ptr<XPC::Connection> listener_;
};

/// A server with one route of every shape. One-way handlers post what they
/// got into `posted`.
std::shared_ptr<XPCServer> everyShape(const XPC::Testing::SharedInbox<std::string>& posted) {
    auto s = server();
    s->registerRoute(row1, [](Object message) -> Task<Object> {
        // A message that is no int64 counts as 0, so it would be answered with 1; 41 gives 42.
        co_return Object::int64(message.int64Value().value_or(0) + 1);
    });
    s->registerRoute(row2, [posted](Object message) -> Task<void> {
        posted->post("row2 " + render(message));
        co_return;
    });
    s->registerRoute(row3, []() -> Task<Object> { co_return Object::string("three"); });
    // [1,2,3] gives 6. An empty list throws the route's declared failure type, which travels back
    // as {error={"reason":"empty"}} instead of ending the call without a reply.
    s->registerRoute(row4, [](Numbers numbers) -> Task<std::int64_t> {
        if (numbers.empty()) {
            throw Refusal("empty");
        }
        std::int64_t sum = 0;
        for (auto n : numbers) {
            sum += n;
        }
        co_return sum;
    });
    // Replies with the count, not the sum, so [4,5] gives 2 and cannot be mistaken for the row4
    // handler's result.
    s->registerRoute(row5, [](Numbers numbers) -> Task<std::int64_t> { co_return std::int64_t(numbers.size()); });
    s->registerRoute(row6, [](bool force) -> Task<void> {
        if (force) {
            throw Refusal("forced");
        }
        co_return;
    });
    s->registerRoute(row7, [posted](std::string text) -> Task<void> {
        posted->post("row7 " + text);
        co_return;
    });
    // Without a co_return or co_await this lambda is no coroutine: it throws while being called,
    // before a task exists. The expected error reply shows that the dispatch handles this like a
    // failure from inside the task.
    s->registerRoute(row8, []() -> Task<std::string> { throw Refusal("eight"); });
    s->registerRoute(row9, []() -> Task<std::string> { co_return "nine"; });
    s->registerRoute(row10, []() -> Task<void> { co_return; });
    s->registerRoute(row11, [posted]() -> Task<void> {
        posted->post("row11");
        co_return;
    });
    return s;
}

TEST_F(RouteServerTests, EveryShapeDecodesItsMessageAndRepliesAsItsRowSays) {
    auto posted = XPC::Testing::makeInbox<std::string>();
    // The temporary server is released at the end of this statement; the copied table keeps the
    // handlers, and through them `posted`, alive.
    serve(everyShape(posted)->handlers());
    struct Case {
        const char* route;
        Object message;
        const char* reply;            // rendered; "interrupted" means none came
        const char* posted = nullptr;  // what a one-way handler saw
    };
    // The row9 entry sends bytes that are not JSON and still gets its answer, since a route
    // without a request value does not decode the message.
    const Case cases[] = {
        {R"("row1")", Object::int64(41), "{message=int64:42}"},
        {R"("row2")", Object::string("x"), "interrupted", "row2 string:x"},
        {R"("row3")", {}, "{message=string:three}"},
        {R"("row4")", data("[1,2,3]"), "{message=6}"},
        {R"("row4")", data("[]"), R"({error={"reason":"empty"}})"},
        {R"("row5")", data("[4,5]"), "{message=2}"},
        {R"("row6")", data("false"), "{}"},
        {R"("row6")", data("true"), R"({error={"reason":"forced"}})"},
        {R"("row7")", data(R"("seven")"), "interrupted", "row7 seven"},
        {R"("row8")", {}, R"({error={"reason":"eight"}})"},
        {R"("row9")", data("ignored"), R"({message="nine"})"},
        {R"("row10")", {}, "{}"},
        {R"("row11")", {}, "interrupted", "row11"},
    };
    // The count belongs to the process, not to this server, so it is compared with its value
    // before the calls rather than with zero.
    const auto transactions = XPC::transactionCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + render(c.message));
        bool ended = false;
        EXPECT_EQ(render(call(routeRequest(c.route, c.message), &ended)), c.reply);
        EXPECT_TRUE(ended);
        if (c.posted) {
            EXPECT_EQ(posted->take(), c.posted);
        }
    }
    // The loop took one posting per one-way row, so anything left means a handler ran twice or ran
    // for the wrong row.
    EXPECT_EQ(posted->size(), 0u);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(XPC::transactionCount(), transactions);
}

TEST_F(RouteServerTests, RejectedRequestsAreLoggedAndGetNoReplyButACancelledConnection) {
    // Counts only the row1 and row4 handlers, whose requests below are all malformed; it must
    // still be 0 at the end. The row5 and row9 handlers do run, because their cases fail inside or
    // after the handler.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto s = server();
    s->registerRoute(row1, [calls](Object message) -> Task<Object> {
        ++*calls;
        co_return message;
    });
    s->registerRoute(row4, [calls](Numbers) -> Task<std::int64_t> {
        ++*calls;
        co_return 0;
    });
    // row5 declares no failure type and this exception is not a Refusal, so the client gets no
    // error reply and the exception's text goes to the log.
    s->registerRoute(row5, [](Numbers) -> Task<std::int64_t> { throw std::runtime_error("not a refusal"); });
    // The byte 0xff never occurs in UTF-8, so the handler succeeds and the JSON library throws
    // type_error.316 when the reply is encoded.
    s->registerRoute(row9, []() -> Task<std::string> { co_return "\xff"; });  // no JSON form
    serve(s->handlers());

    // Built by hand because `routeRequest` always stores the route as data, while these two need
    // it as an XPC string and left out.
    Object stringRoute = Object::dictionary();
    stringRoute.set("route", Object::string("row1"));
    stringRoute.set("message", Object::int64(1));
    Object noRoute = Object::dictionary();
    noRoute.set("message", data("true"));

    // The raw strings use the delimiter x because their text contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    const std::string missing = R"x(Error Domain=ZKXPC.ProtocolError Code=1 "(null)")x";
    const std::string nonDecodable = R"x(Error Domain=ZKXPC.JSONDecoder.Error Code=0 "(null)")x";
    struct Case {
        const char* name;
        Object request;
        std::string line;  // the error line starts with this
    };
    // The route bytes row1 without quotes are not JSON and give a parse error; 4 is valid JSON but
    // no string and gives a type error. Lines are matched by their start because the JSON library
    // adds its own details after it.
    const Case cases[] = {
        {"no route", noRoute, "No route specified in message"},
        {"route as an XPC string", stringRoute, "Failed to decode route: " + nonDecodable},
        {"route that is not JSON", routeRequest("row1", Object::int64(1)), "Failed to decode route: [json.exception.parse_error"},
        {"route that is no string", routeRequest("4", Object::int64(1)), "Failed to decode route: [json.exception.type_error"},
        {"route without handler", routeRequest(R"("nope")"), "No handler registered for route: nope"},
        {"object message missing", routeRequest(R"("row1")"), "Failed to handle message for route row1: " + missing},
        {"codable message missing", routeRequest(R"("row4")"), "Failed to handle message for route row4: " + missing},
        {"message not data", routeRequest(R"("row4")", Object::string("[1]")),
         "Failed to handle message for route row4: " + nonDecodable},
        {"message of another type", routeRequest(R"("row4")", data(R"("one")")),
         "Failed to handle message for route row4: [json.exception.type_error"},
        {"error not of the failure kind", routeRequest(R"("row5")", data("[]")),
         "Failed to handle message for route row5: not a refusal"},
        {"reply without JSON form", routeRequest(R"("row9")"),
         "Failed to handle message for route row9: [json.exception.type_error.316]"},
    };
    const auto transactions = XPC::transactionCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the single error line expected below belongs to this request
        // alone.
        logs_.clear();
        bool ended = false;
        EXPECT_EQ(call(c.request, &ended), XPC::errorConnectionInterrupted());
        EXPECT_TRUE(ended);
        const auto lines = errors();
        // Stops the test here if there is no line, since the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        EXPECT_EQ(XPC::transactionCount(), transactions);
    }
    EXPECT_EQ(*calls, 0);
}

TEST_F(RouteServerTests, AReplyRouteSentOneWayIsLoggedAndTheServerGoesOn) {
    auto s = server();
    auto ran = XPC::Testing::makeInbox<bool>();
    s->registerRoute(row9, [ran]() -> Task<std::string> {
        ran->post(true);
        co_return "nine";
    });
    serve(s->handlers());

    // Uses the connection directly because the request must go out with sendMessage, which asks
    // for no reply; the interruption then arrives through the event handler.
    auto connection = XPC::Connection::createMachService("routes");
    auto events = XPC::Testing::makeInbox<Object>();
    connection->setEventHandler(XPC::Testing::post(events));
    connection->activate();
    connection->sendMessage(routeRequest(R"("row9")"));
    // The handler runs even though its result cannot be delivered; the failure shows up only when
    // the reply is created.
    EXPECT_EQ(ran->take(), true);
    EXPECT_EQ(events->take(), XPC::errorConnectionInterrupted());
    // The line is written on the server's side while this thread goes on, so the test waits for it
    // instead of reading the records at once.
    EXPECT_TRUE(logs_.waitFor(Level::error, "Failed to create reply"));
    connection->cancel();

    EXPECT_EQ(render(call(routeRequest(R"("row9")"))), R"({message="nine"})");

    // The same for a request that was never received: nothing to reply on.
    logs_.clear();
    auto table = std::make_shared<const Handlers>(s->handlers());
    // Calls the dispatch step directly with a dictionary that did not arrive over a connection.
    // runBlocking returns after the step has finished, so the log can be read without waiting.
    Concurrency::runBlocking([table]() { return detail::handleRequest(routeRequest(R"("row9")"), table); });
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to create reply"});
}

TEST_F(RouteServerTests, EachRequestHasItsOwnContextAndTransactionUntilItsHandlerEnds) {
    auto s = server();
    // Holds both handlers open at the same time, so that their contexts and transactions overlap
    // and can be told apart.
    auto gate = std::make_shared<AsyncGate>();
    // The context pointer serves only for comparing identity and is not dereferenced. The second
    // posting of a handler leaves the peer fields at 0.
    struct Seen {
        std::int64_t transactions;
        XPCServer::Context* context;
        uid_t peerUser = 0;
        pid_t peerProcess = 0;
    };
    auto seen = XPC::Testing::makeInbox<Seen>();
    s->registerRoute(row10, [gate, seen]() -> Task<void> {
        const auto& peer = XPCServer::context.get()->peer();
        seen->post({XPC::transactionCount(), XPCServer::context.get().get(), peer.effectiveUserID, peer.processID});
        co_await gate->wait();
        // Child tasks of the handler see the request's context too.
        auto child = Concurrency::spawn([]() -> Task<XPCServer::Context*> { co_return XPCServer::context.get().get(); });
        seen->post({XPC::transactionCount(), co_await child.value()});
    });
    serve(s->handlers());
    // This thread is handling no request, so it sees no context even while the server is
    // listening.
    EXPECT_EQ(XPCServer::context.get(), nullptr);

    const auto before = XPC::transactionCount();
    auto replies = XPC::Testing::makeInbox<Object>();
    std::vector<std::shared_ptr<XPC::Connection>> connections;
    for (int i = 0; i < 2; ++i) {
        auto connection = XPC::Connection::createMachService("routes");
        connection->setEventHandler([](const Object&) {});
        connection->activate();
        connection->sendMessageWithReply(routeRequest(R"("row10")"), XPC::Testing::post(replies));
        connections.push_back(connection);
    }
    // Once both first postings are in, both requests are being handled and neither can finish
    // before the gate opens, so exactly two more transactions are open.
    const Seen first = *seen->take();
    const Seen second = *seen->take();
    EXPECT_EQ(XPC::transactionCount(), before + 2);
    EXPECT_NE(first.context, nullptr);
    EXPECT_NE(second.context, nullptr);
    EXPECT_NE(first.context, second.context);
    // The context knows who sent the request: this process, over its socket.
    for (const Seen& request : {first, second}) {
        EXPECT_EQ(request.peerUser, ::geteuid());
        EXPECT_EQ(request.peerProcess, ::getpid());
    }
    gate->open();
    const Seen later[] = {*seen->take(), *seen->take()};
    // The two handlers may resume in either order, so each later context is accepted if it matches
    // one of the first two.
    for (const auto& s : later) {
        EXPECT_TRUE(s.context == first.context || s.context == second.context);
    }
    EXPECT_EQ(render(*replies->take()), "{}");
    EXPECT_EQ(render(*replies->take()), "{}");
    // The reply goes out before the request's task ends and closes its
    // transaction.
    EXPECT_TRUE(eventually([&] { return XPC::transactionCount() == before; }));
    for (auto& connection : connections) {
        connection->cancel();
    }
}

TEST_F(RouteServerTests, TheBuiltInVersionRouteAnswersTheBundleVersionAndCanBeReplaced) {
    // The service name is not used here, because `serve` listens on "routes"; only the handler
    // table, with its built-in route, is taken from this server.
    auto s = XPCServer::launchService("unused", teamRequirement);
    serve(s->handlers());
    EXPECT_EQ(render(call(routeRequest(R"("version")"))), "{message=2}");
    EXPECT_TRUE(logs_.contains(Level::info, "Received 'version' request"));

    // Registering the same route again replaces its handler in the server's table only. The
    // running listener still has the old copy, hence the cancel and the second `serve`.
    s->registerRoute(version, []() -> Task<std::int64_t> { co_return 7; });
    listener_->cancel();
    serve(s->handlers());
    EXPECT_EQ(render(call(routeRequest(R"("version")"))), "{message=7}");
}

TEST(RouteServerDeathTest, RunOffTheMainThreadIsAFatalStop) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The new thread makes `run()` start off the main thread, and join keeps the statement alive
    // until the process has died.
    EXPECT_DEATH(std::thread([] { server()->run(); }).join(), "Fatal error");
}

TEST(RouteServerDeathTest, ARequirementThePlatformRejectsIsLoggedAndAFatalStop) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Runs on the main thread, so the thread check passes and the requirement is what stops it.
    // The pattern allows any text, line breaks included, between the logged error and the fatal
    // stop, and demands them in that order.
    EXPECT_DEATH(XPCServer::machService("routes", "anchor apple")->run(),
                 "Failed to set XPC peer code signing requirement(.|\n)*Fatal error");
}

}  // namespace
}  // namespace ZKXPC
