// The broker's two operations served in this process by the operation
// server's dispatch on an anonymous listener: replies, the endpoint handed
// on, rejected requests and the exact log lines, with short time-outs.

#include "FSModule/Broker/Operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BrokerTestSupport.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/support/QuiescentExit.h"

namespace ZKBroker {
namespace {

using namespace std::chrono_literals;
using Logging::Level;
using Testing::advertisement;
using Testing::Call;
using Testing::discovery;
using XPC::Object;

/// The broker's operations behind an anonymous listener; the handlers wait
/// `timeout` for a counterpart.
class BrokerService {
public:
    // The server object serves just to collect the handlers. They are copied into a shared table
    // that the listener's event handler keeps, so the server can go out of scope when the
    // constructor ends.
    explicit BrokerService(Concurrency::Duration timeout) : listener_(XPC::Connection::createAnonymousListener()) {
        ZKXPC::XPCLegacyServer server([] { std::abort(); });
        registerOperations(server, VolumeBroker::create(), timeout);
        auto table = std::make_shared<const ZKXPC::XPCLegacyServer::Handlers>(server.handlers());
        listener_->setEventHandler([table](const Object& event) {
            // Events that carry no connection are ignored. A peer gets its dispatch before it is
            // activated, so no message can arrive while it has no handler.
            if (auto peer = event.connectionValue()) {
                ZKXPC::detail::installDispatch(peer, table);
                peer->activate();
            }
        });
        listener_->activate();
    }
    ~BrokerService() { listener_->cancel(); }

    // Opens a new connection for the message, so two parties in a test are separate peers of the
    // broker and one can end without touching the other.
    std::unique_ptr<Call> call(const Object& message) {
        return std::make_unique<Call>(XPC::Connection::createFromEndpoint(listener_->createEndpoint()), message);
    }

private:
    std::shared_ptr<XPC::Connection> listener_;
};

/// Shows text arguments in log lines while it lives.
class PrivateData {
public:
    // The destructor sets the switch to false and does not restore an earlier value, so two of
    // these must not overlap: the end of the first would hide the text for the other.
    PrivateData() { Logging::setPrivateDataEnabled(true); }
    ~PrivateData() { Logging::setPrivateDataEnabled(false); }
};

/// The broker's log lines, in order, as "<Level> <message>".
std::vector<std::string> brokerLines(const Logging::CapturingSink& capture) {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        // Lines of other categories are dropped, so the exact comparisons in the tests do not
        // depend on what the connection or dispatch code logs.
        if (record.category == "broker") {
            lines.push_back(std::string(Logging::name(record.level)) + " " + record.message);
        }
    }
    return lines;
}

// Keeps the lines that contain `volume` as plain text, in their order. This works because the
// fixture shows private data; with it hidden the UUID would not appear in the line and the result
// would be empty.
std::vector<std::string> linesAbout(const std::vector<std::string>& lines, const std::string& volume) {
    std::vector<std::string> about;
    for (const auto& line : lines) {
        if (line.find(volume) != std::string::npos) {
            about.push_back(line);
        }
    }
    return about;
}

class BrokerOperations : public ::testing::Test {
protected:
    // Declared before the sink, so it is constructed first and destroyed last: text arguments are
    // shown for as long as lines are captured.
    PrivateData privateData_;
    Logging::CapturingSink capture_;
};

TEST_F(BrokerOperations, AdvertiseThenDiscoverHandsTheEndpointOverAndBothSucceed) {
    // Long enough that neither party should time out while the test brings the other one in.
    BrokerService service(10s);
    const Foundation::UUID volume;
    const std::string name = volume.uuidString();

    // The module's hand-over listener, whose endpoint is advertised.
    auto peers = XPC::Testing::makeInbox<Object>();
    auto module = XPC::Connection::createAnonymousListener();
    // The listener's events go to the inbox, where the test later finds the connection that the
    // discoverer's endpoint produced.
    module->setEventHandler(XPC::Testing::post(peers));
    module->activate();

    auto advertiser = service.call(advertisement(volume, module->createEndpoint()));
    // The two calls use separate connections, so their order of arrival is not given. Waiting for
    // the receipt in the log makes sure the advertiser is in place before the discoverer is sent.
    ASSERT_TRUE(capture_.waitFor(Level::info, "Received 'volume-advertise' message for volume " + name));
    auto discoverer = service.call(discovery(volume));

    const Object discovered = discoverer->reply();
    ASSERT_EQ(discovered.type(), XPC::Type::dictionary) << discovered.description();
    // Success and Endpoint, nothing else. The advertiser's reply below has a count of 1 because it
    // gets no endpoint back.
    EXPECT_EQ(discovered.count(), 2u);
    EXPECT_EQ(discovered.get("Success").boolValue(), true);
    const Object endpoint = discovered.get("Endpoint");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint.type(), XPC::Type::endpoint);

    const Object advertised = advertiser->reply();
    ASSERT_EQ(advertised.type(), XPC::Type::dictionary) << advertised.description();
    EXPECT_EQ(advertised.count(), 1u);
    EXPECT_EQ(advertised.get("Success").boolValue(), true);

    // The endpoint reaches the module's listener.
    auto client = XPC::Connection::createFromEndpoint(endpoint);
    // The client sends nothing and ignores its events: the peer that turns up at the module's
    // listener is all the proof needed that the endpoint survived the trip through the broker.
    client->setEventHandler([](const Object&) {});
    client->activate();
    const auto peer = peers->take();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->type(), XPC::Type::connection);
    client->cancel();
    module->cancel();

    // Holding a reply does not prove that the line about it has been captured, so both lines are
    // awaited before the log is counted.
    ASSERT_TRUE(capture_.waitFor(Level::info, "Sent 'volume-advertise' reply for volume " + name));
    ASSERT_TRUE(capture_.waitFor(Level::info, "Sent 'volume-discover' reply for volume " + name));
    // Both receipts come first; the order of the two replies is not fixed.
    const auto lines = linesAbout(brokerLines(capture_), name);
    const std::vector<std::string> received{"Info Received 'volume-advertise' message for volume " + name,
                                            "Info Received 'volume-discover' for volume " + name};
    // Two receipts and two sent replies. This has to be a fatal check, since the next line steps
    // two places into the vector.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 2), received);
}

TEST_F(BrokerOperations, DiscoverThenAdvertiseHandsTheSameObjectOver) {
    BrokerService service(10s);
    const Foundation::UUID volume;

    // Any object is passed on unchanged, not only endpoints.
    auto discoverer = service.call(discovery(volume));
    // Without this wait the advertiser could arrive first, and the test would repeat the order of
    // the one before.
    ASSERT_TRUE(capture_.waitFor(Level::info, "Received 'volume-discover' for volume " + volume.uuidString()));
    auto advertiser = service.call(advertisement(volume, Object::string("not an endpoint")));

    const Object discovered = discoverer->reply();
    ASSERT_EQ(discovered.type(), XPC::Type::dictionary) << discovered.description();
    EXPECT_EQ(discovered.get("Success").boolValue(), true);
    // Fatal, because the next line dereferences the pointer, which is null when the endpoint is
    // missing or not a string.
    ASSERT_NE(discovered.get("Endpoint").stringValue(), nullptr);
    EXPECT_EQ(*discovered.get("Endpoint").stringValue(), "not an endpoint");
    EXPECT_EQ(advertiser->reply().get("Success").boolValue(), true);
}

TEST_F(BrokerOperations, APartyThatIsOverriddenOrTimesOutIsToldFalseAndTheCauseIsLogged) {
    // The log of one advertiser that fails: receipt, error, sent reply. A failure is still
    // answered, so the last line is expected too. The tests below pass code "0" for an overridden
    // party and "1" for one that timed out.
    const auto advertiseLines = [](const std::string& volume, const char* code) {
        return std::vector<std::string>{
            "Info Received 'volume-advertise' message for volume " + volume,
            "Error Failed to broker 'volume-advertise' message for volume " + volume +
                ": Error Domain=ZKBroker.Broker.Error Code=" + code,
            "Info Sent 'volume-advertise' reply for volume " + volume,
        };
    };
    // Returns the Success value after checking that it is the reply's sole entry, which also shows
    // that a party turned away gets no endpoint.
    const auto told = [](Call& call) {
        const Object reply = call.reply();
        EXPECT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
        EXPECT_EQ(reply.count(), 1u) << reply.description();
        return reply.get("Success").boolValue();
    };

    // Two advertisers: the second overrides the first. Their wait outlasts
    // any delay in sending the second, so the first cannot time out instead;
    // a discoverer then takes the second.
    const Foundation::UUID volume;
    const std::string name = volume.uuidString();
    {
        BrokerService service(XPC::Testing::patience);
        auto first = service.call(advertisement(volume, Object::string("first")));
        // The first advertiser must be registered before the second is sent, or the roles could be
        // swapped and the wrong one turned away.
        ASSERT_TRUE(capture_.waitFor(Level::info, "Received 'volume-advertise' message for volume " + name));
        auto second = service.call(advertisement(volume, Object::string("second")));
        EXPECT_EQ(told(*first), false);
        // This line belongs to the first advertiser. The second is still waiting for a discoverer,
        // so it has logged no more than its receipt.
        ASSERT_TRUE(capture_.waitFor(Level::info, "Sent 'volume-advertise' reply for volume " + name));
        auto lines = linesAbout(brokerLines(capture_), name);
        auto expected = advertiseLines(name, "0");
        // Gives receipt, receipt, error with code 0, sent. Both receipts read the same because
        // they name the same volume, and the second one has to arrive before the first party can
        // fail.
        expected.insert(expected.begin() + 1, expected.front());  // the second's receipt
        EXPECT_EQ(lines, expected);

        // The discoverer completes the second advertiser's wait, so one exchange proves both that
        // the newer endpoint replaced the older and that its owner is told true.
        const Object taken = service.call(discovery(volume))->reply();
        ASSERT_NE(taken.get("Endpoint").stringValue(), nullptr) << taken.description();
        EXPECT_EQ(*taken.get("Endpoint").stringValue(), "second");
        EXPECT_EQ(told(*second), true);
    }

    // Lone parties time out, and a lone discoverer's reply carries no
    // endpoint.
    const auto timeout = 100ms;
    // A new service with a broker of its own, so nothing from the block above can meet the parties
    // below.
    BrokerService service(timeout);
    const Foundation::UUID lonely;
    // The two volumes must differ. With the same UUID the advertiser and the discoverer would find
    // each other and both succeed.
    const Foundation::UUID other;
    // Taken before either call is sent, so the measured time covers the whole wait of both
    // parties.
    const auto sent = std::chrono::steady_clock::now();
    auto advertiser = service.call(advertisement(lonely, Object::string("lonely")));
    auto discoverer = service.call(discovery(other));
    EXPECT_EQ(told(*advertiser), false);
    EXPECT_EQ(told(*discoverer), false);
    // Checks the lower bound alone: a reply before 100 ms would mean a party was given up too
    // early, while a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, timeout);

    ASSERT_TRUE(capture_.waitFor(Level::info, "Sent 'volume-advertise' reply for volume " + lonely.uuidString()));
    ASSERT_TRUE(capture_.waitFor(Level::info, "Sent 'volume-discover' reply for volume " + other.uuidString()));
    // Read once, after both parties have logged their last line. Their lines may be interleaved,
    // so they are compared volume by volume.
    const auto lines = brokerLines(capture_);
    EXPECT_EQ(linesAbout(lines, lonely.uuidString()), advertiseLines(lonely.uuidString(), "1"));
    const std::vector<std::string> discovererLines{
        "Info Received 'volume-discover' for volume " + other.uuidString(),
        "Error Failed to broker 'volume-discover' message for volume " + other.uuidString() +
            ": Error Domain=ZKBroker.Broker.Error Code=1",
        "Info Sent 'volume-discover' reply for volume " + other.uuidString(),
    };
    EXPECT_EQ(linesAbout(lines, other.uuidString()), discovererLines);
}

TEST_F(BrokerOperations, RequestsWithoutAUsableVolumeOrEndpointGetNoReply) {
    BrokerService service(10s);
    const Foundation::UUID volume;
    for (const auto& c : Testing::invalidRequests(volume)) {
        // Empties the sink, so the comparison at the end of the loop sees the lines of this
        // request and not those of earlier cases.
        capture_.clear();
        auto call = service.call(c.request);
        // The connection ends without a reply.
        EXPECT_TRUE(call->reply().errorKind()) << c.name << ": " << call->reply().description();
        // One error line and no receipt: the request is rejected before it counts as received.
        // Nothing waits for the line here, so it has to be captured before the connection ends.
        EXPECT_EQ(brokerLines(capture_), std::vector<std::string>{std::string("Error ") + c.logged}) << c.name;
    }
    // None of them left a party behind: a discoverer of the volume now waits
    // for an advertiser of its own.
    auto discoverer = service.call(discovery(volume));
    // The discoverer has to be waiting before the real advertiser is sent. An advertiser left over
    // from a rejected request would have answered it already, with something other than "real".
    ASSERT_TRUE(capture_.waitFor(Level::info, "Received 'volume-discover' for volume " + volume.uuidString()));
    auto advertiser = service.call(advertisement(volume, Object::string("real")));
    EXPECT_EQ(*discoverer->reply().get("Endpoint").stringValue(), "real");
}

}  // namespace
}  // namespace ZKBroker
