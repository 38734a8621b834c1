// The client session and the route client in this process: reading replies
// by route shape (a table), XPC errors mapped to ConnectionError, the wire
// the client sends, deadlines with and without a time-out function, one-way
// sends, and what releasing a session or client does. The peer is either the
// real route dispatch or a scripted listener that answers as each test says.

#include "FSModule/XPC/XPCClient.h"

#include <gtest/gtest.h>

#include <chrono>

#include "FSModule/Common/Loggers.h"
#include "FSModule/XPC/ServiceHost.h"
#include "FSModule/XPC/XPCServer.h"
#include "OperationTestSupport.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "RouteTestSupport.h"
#include "tests/FSModule/Foundation/TaskErrors.h"

namespace ZKXPC {
namespace {

using namespace std::chrono_literals;
using Concurrency::CancellationError;
using Concurrency::DispatchTime;
using Concurrency::Task;
using VornexTest::errorOf;
using XPC::Object;
using namespace Testing;

// A raw string, because the requirement itself contains quotation marks.
constexpr const char* teamRequirement = R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")";

// ---------------------------------------------------------------------------
// Reading replies.

std::string show(const Concurrency::Void&) { return "empty"; }
// The overloads turn each result type into text so that one table can hold the expectations of
// every route. For a raw object only the fact that one came back is shown, not its value.
std::string show(const Object&) { return "object"; }
std::string show(std::int64_t value) { return std::to_string(value); }
std::string show(const std::string& text) { return text; }

/// The typed result of `reply` for `route`, or the error the reading threw.
template <class Route>
std::string readAs(const Route&, const Object& reply) {
    using Reply = typename Route::ReplyKind;
    using Failure = typename Route::FailureKind;
    try {
        const auto result = detail::readReply<Reply, Failure>(JSONDecoder(), reply);
        // The pointer is null when the peer answered with the route's failure.
        if (const auto* value = result.successValue()) {
            return show(*value);
        }
        // A route that cannot fail has no failure value with a reason, so this branch must not
        // even be compiled for it.
        if constexpr (!detail::isNeverKind<Failure>) {
            return "failure " + result.failureValue()->reason;
        }
    } catch (const ProtocolError& error) {
        return error == ProtocolError::missingMessagePart ? "missingMessagePart" : "unexpectedType";
    } catch (const ConnectionError& error) {
        return "connection " + std::to_string(error.value());
    } catch (const JSONDecoder::Error&) {
        // This error means that the part was not data at all, while the JSON exception below means
        // that data was there but did not parse or did not fit the type.
        return "nonDecodableType";
    } catch (const nlohmann::json::exception&) {
        return "json";
    }
    // Reached only when a route without failures gives back something other than a success. No
    // test expects this text, so it shows up as a mismatch.
    return "impossible";
}

Object reply(Object message, Object error) {
    // An empty `Object` passed for either part stands for a part the peer left out.
    Object dictionary = Object::dictionary();
    dictionary.set("message", message);
    dictionary.set("error", error);
    return dictionary;
}

TEST(RouteReplyReadingTests, EachShapeReadsTheReplyPartsItsRowAsksFor) {
    const Object refusal = data(R"({"reason":"no"})");
    struct Case {
        const char* row;
        // Each row has its own reply and failure types; the function wrapper hides them so that
        // all rows fit in one array.
        std::function<std::string(const Object&)> read;
        Object message;
        // message only, error only, both, neither
        std::array<const char*, 4> expected;
    };
    // Where a route declares a failure, the error part wins: row 4 with message 6 and the refusal
    // reads as "failure no". Where it declares none, the error part is ignored, so row 5 reads 6
    // from the same reply. Rows 6 and 10 expect no value, so a reply with neither part is a
    // success for them and a missing message for the others.
    const Case cases[] = {
        {"1", [](const Object& r) { return readAs(row1, r); }, Object::int64(5),
         {"object", "missingMessagePart", "object", "missingMessagePart"}},
        {"3", [](const Object& r) { return readAs(row3, r); }, Object::int64(5),
         {"object", "missingMessagePart", "object", "missingMessagePart"}},
        {"4", [](const Object& r) { return readAs(row4, r); }, data("6"),
         {"6", "failure no", "failure no", "missingMessagePart"}},
        {"5", [](const Object& r) { return readAs(row5, r); }, data("6"),
         {"6", "missingMessagePart", "6", "missingMessagePart"}},
        {"6", [](const Object& r) { return readAs(row6, r); }, data("6"),
         {"empty", "failure no", "failure no", "empty"}},
        {"8", [](const Object& r) { return readAs(row8, r); }, data(R"("s")"),
         {"s", "failure no", "failure no", "missingMessagePart"}},
        {"9", [](const Object& r) { return readAs(row9, r); }, data(R"("s")"),
         {"s", "missingMessagePart", "s", "missingMessagePart"}},
        {"10", [](const Object& r) { return readAs(row10, r); }, data("6"),
         {"empty", "failure no", "failure no", "empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("row ") + c.row);
        // The four replies follow the order of the `expected` columns: message only, error only,
        // both, neither.
        EXPECT_EQ(c.read(reply(c.message, {})), c.expected[0]);
        EXPECT_EQ(c.read(reply({}, refusal)), c.expected[1]);
        EXPECT_EQ(c.read(reply(c.message, refusal)), c.expected[2]);
        EXPECT_EQ(c.read(reply({}, {})), c.expected[3]);
    }
}

TEST(RouteReplyReadingTests, ErrorObjectsBecomeConnectionErrorsAndOtherObjectsAProtocolError) {
    const std::pair<Object, ConnectionError> errors[] = {
        {XPC::errorConnectionInterrupted(), ConnectionError::interruptedConnection},
        {XPC::errorConnectionInvalid(), ConnectionError::invalidConnection},
        {XPC::errorTerminationImminent(), ConnectionError::imminentTermination},
        {XPC::errorPeerCodeSigningRequirement(), ConnectionError::unsatisfiedPeerCodeSigningRequirement},
    };
    for (const auto& [object, error] : errors) {
        // Row 6 declares a failure type of its own, yet an XPC error must be thrown as a
        // connection error and not be returned as that failure.
        EXPECT_EQ(readAs(row6, object), "connection " + std::to_string(error.value()));
    }
    // Neither a dictionary nor an XPC error. An empty object is treated the same way, even for row
    // 1, which takes its message raw.
    EXPECT_EQ(readAs(row6, Object::string("reply")), "unexpectedType");
    EXPECT_EQ(readAs(row1, Object()), "unexpectedType");
}

TEST(RouteReplyReadingTests, PartsThatDoNotDecodeFailTheCall) {
    // The first reply is valid JSON of the wrong type, text where row 4 wants a number. The second
    // holds a 6, but as an XPC integer and not as JSON data, so it is refused before any parsing.
    EXPECT_EQ(readAs(row4, reply(data(R"("six")"), {})), "json");
    EXPECT_EQ(readAs(row4, reply(Object::int64(6), {})), "nonDecodableType");
    // The error part is held to the same rules. Without these failures row 6 could take a broken
    // refusal for its empty success.
    EXPECT_EQ(readAs(row6, reply({}, Object::string("no"))), "nonDecodableType");
    EXPECT_EQ(readAs(row6, reply({}, data(R"({"why":"no"})"))), "json");
}

// ---------------------------------------------------------------------------
// A scripted peer.

struct Received {
    Object request;
    // Kept with the request because the test answers on this very connection, or cancels it to
    // play a peer that goes away.
    std::shared_ptr<XPC::Connection> connection;
};

/// A Mach-service listener in this process that hands each request to the
/// test, which answers it (or not) as it likes.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string name) {
        listener_ = XPC::Connection::createMachService(name, true);
        // The inboxes are captured by value and `this` is not, so an event that arrives late
        // cannot touch a destroyed peer.
        listener_->setEventHandler([requests = requests_, ends = ends_](const Object& event) {
            auto peer = event.connectionValue();
            // The listener's handler also gets events that carry no connection, such as errors;
            // those are skipped.
            if (!peer) {
                return;
            }
            // Capturing `peer` keeps the accepted connection alive for as long as its handler is
            // installed.
            peer->setEventHandler([requests, ends, peer](const Object& message) {
                if (message.type() == XPC::Type::dictionary) {
                    requests->post({message, peer});
                } else if (message == XPC::errorConnectionInvalid()) {
                    // Posted whichever side ended the connection, so a test that cancels a
                    // received connection itself also finds an entry in this inbox.
                    ends->post(true);
                }
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~ScriptedPeer() { listener_->cancel(); }

    // When the inbox yields nothing the result is an empty `Received`, whose connection is null.
    Received next() { return requests_->take().value_or(Received{}); }
    std::size_t pending() const { return requests_->size(); }
    /// True when a peer connection has ended.
    bool connectionEnded() { return ends_->take().value_or(false); }

    static void answer(const Received& received, Object message, Object error = {}) {
        // The reply is made from the request, which is what ties it to the send that is waiting
        // for it.
        Object answer = Object::createReply(received.request);
        answer.set("message", message);
        answer.set("error", error);
        received.connection->sendMessage(answer);
    }

private:
    // Both inboxes are initialised before the constructor's body runs, so the listener's handler
    // can copy them.
    XPC::Testing::SharedInbox<Received> requests_ = XPC::Testing::makeInbox<Received>();
    XPC::Testing::SharedInbox<bool> ends_ = XPC::Testing::makeInbox<bool>();
    std::shared_ptr<XPC::Connection> listener_;
};

class RouteClientTests : public ::testing::Test {
protected:
    // Declared first so that it is constructed before the peer registers its service and destroyed
    // after the peer has cancelled its listener.
    XPC::Testing::ServiceDirectory directory_;
    ScriptedPeer peer_{"peer"};
};

// Short enough to let pass in a test that wants the deadline to strike; `later()` is far enough
// away that the answer or the cancellation should come first. Both count from the moment of the
// call.
DispatchTime soon() { return DispatchTime::now() + std::chrono::milliseconds(50); }
DispatchTime later() { return DispatchTime::now() + std::chrono::seconds(20); }

// ---------------------------------------------------------------------------
// The session.

TEST_F(RouteClientTests, ASessionReturnsTheReplyThatArrivesBeforeTheDeadlineUnchanged) {
    auto session = XPCSession::machService("peer");
    // The send runs as a task of its own because the test's thread has to act as the peer in the
    // meantime.
    auto sending = Concurrency::spawn([session]() -> Task<Object> {
        Object message = Object::dictionary();
        message.set("question", Object::int64(6));
        co_return co_await session->send(message, later());
    });
    const Received received = peer_.next();
    EXPECT_EQ(received.request.get("question").int64Value(), 6);
    Object answer = Object::createReply(received.request);
    answer.set("answer", Object::int64(42));
    received.connection->sendMessage(answer);
    const Object reply = sending.waitBlocking().get();
    // The session adds nothing and does not look for "message" or "error"; reading those parts is
    // left to the route client.
    EXPECT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.get("answer").int64Value(), 42);
}

TEST_F(RouteClientTests, AtTheDeadlineASessionFailsWithCancellationOrReturnsTheTimeOutObject) {
    auto session = XPCSession::machService("peer");
    // Without a time-out function: CancellationError, on both clocks.
    EXPECT_TRUE(errorOf<CancellationError>([session] { return session->send(Object::dictionary(), soon()); }));
    EXPECT_TRUE(errorOf<CancellationError>([session] {
        // The time-out function comes before the clock in the parameter list, so it has to be
        // passed as absent here.
        return session->send(Object::dictionary(), Concurrency::SuspendingClock::now() + 50ms, std::nullopt,
                             Concurrency::SuspendingClock());
    }));
    // With one: its object, or its error.
    const Object stand = Object::string("stand-in");
    EXPECT_EQ(Concurrency::runBlocking([session, stand]() {
                  return session->send(Object::dictionary(), soon(), [stand] { return stand; });
              }),
              stand);
    // An error thrown by the time-out function takes the place of the cancellation error.
    EXPECT_TRUE(errorOf<std::runtime_error>([session] {
        return session->send(Object::dictionary(), soon(), []() -> Object { throw std::runtime_error("late"); });
    }));

    // The replies that come now reach nobody; the session goes on.
    for (int i = 0; i < 4; ++i) {
        // The four sends above have all passed their deadlines, but their requests are still
        // queued at the peer. Taking all four makes sure that the next request taken is the new
        // one.
        ScriptedPeer::answer(peer_.next(), Object::int64(i));
    }
    auto asking = Concurrency::spawn([session]() { return session->sendWithReply(Object::dictionary()); });
    ScriptedPeer::answer(peer_.next(), Object::int64(9));
    // The late answers carried 0 to 3, so a 9 shows that none of them was handed to this send.
    EXPECT_EQ(asking.waitBlocking().get().get("message").int64Value(), 9);
}

TEST_F(RouteClientTests, ASessionReturnsXPCErrorsAsRepliesAndReleasingItCancelsTheConnection) {
    auto session = XPCSession::machService("peer");
    auto asking = Concurrency::spawn([session]() { return session->sendWithReply(Object::dictionary()); });
    const Received received = peer_.next();
    received.connection->cancel();
    // The session hands the error over as an ordinary return value; turning it into an exception
    // is the route client's work.
    EXPECT_EQ(asking.waitBlocking().get(), XPC::errorConnectionInterrupted());
    // This takes the entry left by the peer's own cancel. Were it to stay in the inbox, the same
    // check further down would pass on it and say nothing about the released session.
    EXPECT_TRUE(peer_.connectionEnded());

    auto other = XPCSession::machService("peer");
    other->send(Object::dictionary());  // one way
    peer_.next();
    // The task holds the connection, not the session (nor does its lambda).
    auto waiting = Concurrency::spawn([session = other.get()]() {
        // The lambda holds a plain pointer, so the session must still exist when this runs. Taking
        // the request on the peer's side before the reset guarantees that.
        return session->send(Object::dictionary(), later());
    });
    peer_.next();
    other.reset();
    EXPECT_TRUE(peer_.connectionEnded());
    // Releasing the session cancels the connection from this side, which gives the invalid error.
    // A cancel by the peer, as above, gives the interrupted one.
    EXPECT_EQ(waiting.waitBlocking().get(), XPC::errorConnectionInvalid());

    EXPECT_EQ(Concurrency::runBlocking([]() {
                  return XPCSession::machService("nobody")->sendWithReply(Object::dictionary());
              }),
              XPC::errorConnectionInvalid());
}

// ---------------------------------------------------------------------------
// The client.

TEST_F(RouteClientTests, TheClientSendsTheRouteAsAJSONStringAndTheMessageAsJSONOrRaw) {
    auto client = XPCClient::machService("peer");
    auto sending = Concurrency::spawn([client]() { return client->send(row6, true); });
    Received received = peer_.next();
    EXPECT_EQ(received.request.count(), 2u);
    // The name is encoded as JSON, so the quotation marks are part of the bytes sent.
    EXPECT_EQ(textOf(received.request.get("route")), R"("row6")");
    EXPECT_EQ(textOf(received.request.get("message")), "true");
    // Row 6 carries no reply value, so an answer without a message is already a success.
    ScriptedPeer::answer(received, {});
    EXPECT_TRUE(sending.waitBlocking().get().isSuccess());

    // One way: the call returns before anything is answered, and no reply is
    // expected.
    client->send(row7, std::string("text"));
    received = peer_.next();
    EXPECT_EQ(textOf(received.request.get("route")), R"("row7")");
    EXPECT_EQ(textOf(received.request.get("message")), R"("text")");
    // No reply can be made from a request that was sent one way, which is how the peer can tell
    // the two kinds apart.
    EXPECT_FALSE(Object::createReply(received.request));

    client->send(row11);
    received = peer_.next();
    // A route without a message leaves the key out and does not send a null: the request holds the
    // route alone.
    EXPECT_EQ(received.request.count(), 1u);
    EXPECT_FALSE(Object::createReply(received.request));

    client->send(row2, Object::int64(3));
    // Row 2 takes an XPC object as its message, so the 3 arrives as an integer and not as JSON
    // text.
    EXPECT_EQ(peer_.next().request.get("message").int64Value(), 3);

    // A message that cannot be encoded fails before anything is sent.
    EXPECT_THROW(client->send(row7, std::string("\xff")), nlohmann::json::type_error);
    // A one-way send throws straight out of the call, as checked above. The form with a reply
    // gives a task, so its error is collected by running that task.
    EXPECT_TRUE(errorOf<nlohmann::json::type_error>([client] {
        return client->send(XPCRoute<std::string, std::int64_t>("bad"), std::string("\xff"));
    }));
    client->send(row11);
    // The peer's next request is this one, so neither of the two failed sends left anything on the
    // wire.
    EXPECT_EQ(textOf(peer_.next().request.get("route")), R"("row11")");
}

TEST_F(RouteClientTests, TheClientReportsReplyFailuresConnectionErrorsAndDeadlines) {
    auto client = XPCClient::machService("peer");

    auto both = Concurrency::spawn([client]() { return client->send(row4, Numbers{1}); });
    // Both parts are sent on purpose: for a route with a failure type the refusal must win over a
    // message that would decode.
    ScriptedPeer::answer(peer_.next(), data("1"), data(R"({"reason":"both"})"));
    EXPECT_EQ(both.waitBlocking().get().failureValue()->reason, "both");

    auto interrupted = Concurrency::spawn([client]() -> Task<bool> {
        try {
            (void)co_await client->send(row9);
        } catch (const ConnectionError& error) {
            // The error is compared inside the task, so the test learns which connection error it
            // was and not just that one was thrown.
            co_return error == ConnectionError::interruptedConnection;
        }
        co_return false;
    });
    peer_.next().connection->cancel();
    EXPECT_TRUE(interrupted.waitBlocking().get());

    // The same client goes on being used after the interruption above; both sends here reach the
    // peer and fail only at their deadlines.
    EXPECT_TRUE(errorOf<CancellationError>([client] { return client->send(row9, soon()); }));
    EXPECT_TRUE(errorOf<CancellationError>([client] {
        return client->send(row6, false, Concurrency::ContinuousClock::now() + 50ms, 1ms,
                            Concurrency::ContinuousClock());
    }));
    // Takes the requests of the two sends that timed out, which are never answered.
    peer_.next();
    peer_.next();
}

TEST_F(RouteClientTests, ReleasingTheClientCancelsItsConnectionAndFailsAWaitingSend) {
    auto client = XPCClient::machService("peer");
    // A plain pointer, so that the task does not keep the client alive; a shared one would stop
    // the reset below from releasing it.
    auto waiting = Concurrency::spawn([client = client.get()]() -> Task<bool> {
        try {
            (void)co_await client->send(row10, later());
        } catch (const ConnectionError& error) {
            co_return error == ConnectionError::invalidConnection;
        }
        co_return false;
    });
    // Waits until the request has arrived. Only then has the task finished using the client
    // pointer, so the reset must not come earlier.
    peer_.next();
    client.reset();  // the sending task holds the session, not the client
    EXPECT_TRUE(peer_.connectionEnded());
    EXPECT_TRUE(waiting.waitBlocking().get());
}

TEST_F(RouteClientTests, AgainstTheRouteServerRowSixGivesAnEmptyReplyOrTheDecodedFailure) {
    auto server = std::make_shared<XPCServer>([] { std::abort(); });
    server->registerRoute(row6, [](bool force) -> Task<void> {
        // The thrown refusal has to travel as the reply's error part and come out at the client as
        // the route's failure with the reason "forced".
        if (force) {
            throw Refusal("forced");
        }
        co_return;
    });
    // The listener's callback owns this copy of the table and uses it for every connection it
    // accepts.
    auto table = std::make_shared<const XPCServer::Handlers>(server->handlers());
    auto listener = ServiceHost::listen("routes", teamRequirement, [table](const auto& connection) {
        detail::installRouteDispatch(connection, table);
    }, Logger::xpc());
    // One client per call: the server ends each connection after its request.
    auto client = XPCClient::machService("routes");
    EXPECT_TRUE(Concurrency::runBlocking([client]() { return client->send(row6, false); }).isSuccess());
    client = XPCClient::machService("routes");
    const auto failure = Concurrency::runBlocking([client]() { return client->send(row6, true, later()); });
    // Asserted because the next line dereferences the failure.
    ASSERT_TRUE(failure.failureValue());
    EXPECT_EQ(failure.failureValue()->reason, "forced");
    // This listener is local to the test, so the fixture does not cancel it.
    listener->cancel();
}

}  // namespace
}  // namespace ZKXPC
