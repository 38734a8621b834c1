// The real broker program, started in a service directory of the test's own:
// its identity and embedded property lists, "version", both orders of a
// rendezvous across three processes (this one advertises the endpoint of its
// own listener, a client program discovers it and connects), two
// advertisers, requests missing a key, a peer the requirement refuses, and
// a lone party that gets {"Success": false} after the full 10 seconds.

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrokerProgram.h"
#include "BrokerTestSupport.h"
#include "FSModule/Broker/Parameters.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/XPC/Bundle.h"
#include "tests/support/QuiescentExit.h"

namespace ZKBroker {
namespace {

using namespace std::chrono_literals;
using Testing::advertisement;
using Testing::Call;
using Testing::discovery;
using XPC::Object;
using XPC::Testing::Child;

const std::string serviceName(Parameters::machService);

/// A property list as text, keys in order: {"Key": value, ...}, [a, b],
/// "text", true, 7.
std::string describe(plist_t node) {
    // Containers are described by recursion, so nested lists come out as one line that a test can
    // compare with a literal.
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            // The map sorts by key, which makes the text independent of the order of the entries
            // in the property list.
            std::map<std::string, std::string> entries;
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                // A null key marks the end of the dictionary.
                if (!key) {
                    break;
                }
                entries[key] = describe(value);
                // The key is a copy that the caller has to free. The value still belongs to the
                // dictionary and must not be freed here.
                std::free(key);
            }
            std::free(iterator);
            std::string text = "{";
            for (const auto& [key, value] : entries) {
                // The text starts as "{" with size 1, so the first entry gets no comma. Two
                // entries, a true and b 7, give {"a": true, "b": 7}.
                text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
            }
            return text + "}";
        }
        case PLIST_ARRAY: {
            std::string text = "[";
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                text += (i ? ", " : "") + describe(plist_array_get_item(node, i));
            }
            return text + "]";
        }
        case PLIST_STRING: {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            // Quotes inside the value are not escaped, so a string that contains quotes shows them
            // bare. The expected text for SMAuthorizedClients below relies on this.
            std::string text = "\"" + std::string(value ? value : "") + "\"";
            std::free(value);
            return text;
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value ? "true" : "false";
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return std::to_string(value);
        }
        // Other node types do not stop the description; they show up as "?" and make the
        // comparison fail.
        default: return "?";
    }
}

// Reads one property list out of the broker program and describes it. Failures come back as words
// that no dictionary description can equal, so a failed comparison tells a list that is absent
// ("none") from one that does not parse ("unreadable").
std::string embedded(XPC::EmbeddedPropertyList which) {
    const auto bytes = XPC::embeddedPropertyList(BROKER_PROGRAM, which);
    if (!bytes) {
        return "none";
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes->data()), static_cast<uint32_t>(bytes->size()), &root);
    if (!root) {
        return "unreadable";
    }
    std::string text = describe(root);
    // Frees the whole tree, including the nodes describe() visited, so the text has to be built
    // first.
    plist_free(root);
    return text;
}

using BrokerProgram = Testing::BrokerProgram;

/// The listener the module advertises: answers {"Operation": "hello",
/// "Pid": p} with {"Greeting": "hi"} and remembers p.
class HandOverListener {
public:
    HandOverListener() : listener_(XPC::Connection::createAnonymousListener()), greeted_(XPC::Testing::makeInbox<std::int64_t>()) {
        // The handler captures the inbox and not `this`, so an event that is handled late does not
        // touch a destroyed object.
        listener_->setEventHandler([greeted = greeted_](const Object& event) {
            auto peer = event.connectionValue();
            if (!peer) {
                return;
            }
            // The handler holds the peer it is set on. Nothing else here keeps the connection once
            // this event has been handled, and the reply is sent through it.
            peer->setEventHandler([greeted, peer](const Object& message) {
                // Errors, such as the client going away, arrive through the same handler and are
                // not to be answered.
                if (message.type() != XPC::Type::dictionary) {
                    return;
                }
                // Posted before the reply is sent, so by the time the client prints its greeting
                // the pid is already in the inbox. A message without a pid posts 0, which matches
                // no child process.
                greeted->post(message.get("Pid").int64Value().value_or(0));
                Object reply = Object::createReply(message);
                reply.set("Greeting", Object::string("hi"));
                peer->sendMessage(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~HandOverListener() { listener_->cancel(); }

    Object endpoint() { return listener_->createEndpoint(); }
    // Takes the pid out of the inbox, so a second call asks for a second greeting.
    std::optional<std::int64_t> greetedBy() { return greeted_->take(); }

private:
    std::shared_ptr<XPC::Connection> listener_;
    XPC::Testing::SharedInbox<std::int64_t> greeted_;
};

class BrokerProcessTests : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {BROKER_PROGRAM, BROKER_CLIENT, BROKER_STRANGER}) {
            struct stat status {};
            ASSERT_EQ(stat(program, &status), 0) << program;
            // With mode 0775 the group write bit is set and the test is skipped; 0755 passes.
            // Skipping in SetUp also keeps the test body from running, so no test meets a null
            // broker_.
            if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                GTEST_SKIP() << program << " is writable by others (umask?), so it can never be anchored";
            }
        }
        // The time-out is read here, so a derived fixture has to set it in its constructor; a
        // change made later has no effect on the running broker.
        broker_ = std::make_unique<BrokerProgram>(directory_.path(), std::string(), rendezvousTimeout_);
        // No party may be sent before the broker listens, and a fatal failure here keeps the test
        // body from running.
        ASSERT_TRUE(broker_->listening());
    }

    // Connects by service name, as a real party would, with a new connection for each message. The
    // peer the broker sees is this test process.
    static std::unique_ptr<Call> call(const Object& message) {
        return std::make_unique<Call>(XPC::Connection::createMachService(serviceName), message);
    }

    // Starts a child with the arguments discover, directory, UUID. The directory is passed along
    // so that the child finds this test's broker. Another program can be named to play the same
    // part with a different identity.
    std::unique_ptr<Child> discoverer(const Foundation::UUID& volume, const char* program = BROKER_CLIENT) {
        return std::make_unique<Child>(program,
                                       std::vector<std::string>{"discover", directory_.path(), volume.uuidString()});
    }

    // Declared before broker_, so it is destroyed after it: the broker program is gone before its
    // directory is.
    XPC::Testing::ServiceDirectory directory_;
    std::optional<std::chrono::milliseconds> rendezvousTimeout_;  // the broker's, when not the usual one
    std::unique_ptr<BrokerProgram> broker_;
};

// A broker whose parties wait 2 seconds for their counterpart, for the tests
// that wait for that bound.
class BrokerProcessBoundTests : public BrokerProcessTests {
protected:
    // Runs before SetUp, which hands the value to the broker.
    BrokerProcessBoundTests() { rendezvousTimeout_ = std::chrono::seconds(2); }
};

TEST(BrokerProgramOptions, ARendezvousTimeoutOutsideOneMillisecondToTenSecondsIsRefused) {
    XPC::Testing::ServiceDirectory directory;
    // 0 and -5 lie below the range, 10001 is one above the upper end of 10000 ms, and "2s" is not
    // a plain number. The broker must exit with status 64 instead of falling back to a default.
    for (const char* value : {"0", "-5", "10001", "2s", ""}) {
        Child broker(BROKER_PROGRAM, {"--service-directory", directory.path(), "--rendezvous-timeout", value});
        EXPECT_EQ(broker.wait(), 64) << '"' << value << '"';
    }
    // The option as the last argument, with no value after it.
    Child missing(BROKER_PROGRAM, {"--service-directory", directory.path(), "--rendezvous-timeout"});
    EXPECT_EQ(missing.wait(), 64);
}

TEST(BrokerProgramFile, CarriesItsIdentityAndPropertyListsAsInstalled) {
    // The adjacent raw strings join into one text. Keys stand in alphabetical order because
    // describe() sorts them, so a new key must be inserted at its sorted place.
    EXPECT_EQ(embedded(XPC::EmbeddedPropertyList::information),
              R"({"CFBundleDevelopmentRegion": "en", )"
              R"("CFBundleExecutable": "com.orvane.vornex.app.launchservice.broker", )"
              R"("CFBundleIdentifier": "com.orvane.vornex.app.launchservice.broker", )"
              R"("CFBundleInfoDictionaryVersion": "6.0", )"
              R"("CFBundleName": "com.orvane.vornex.app.launchservice.broker", )"
              R"("CFBundleSupportedPlatforms": ["MacOSX"], "CFBundleVersion": "2", "LSMinimumSystemVersion": "15.4", )"
              R"("SMAuthorizedClients": ["identifier "com.orvane.vornex.app.xpcservice.installer" and )"
              R"(certificate leaf[subject.OU] = "4RWN7XQ2PL" and anchor apple generic"]})");
    EXPECT_EQ(embedded(XPC::EmbeddedPropertyList::launch),
              R"({"AssociatedBundleIdentifiers": "com.orvane.vornex.app", "EnableTransactions": true, )"
              R"("Label": "com.orvane.vornex.app.launchservice.broker", )"
              R"("MachServices": {"4RWN7XQ2PL.com.orvane.vornex.app.launchservice.broker.xpc": true}})");

    const int fd = open(BROKER_PROGRAM, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto identity = CodeSigning::Identity::ofExecutable(fd);
    // The identity is kept as a value of its own and checked after the file is closed.
    close(fd);
    // The same identifier is the prefix of the service name and the OU in the client requirement
    // above, so changing it affects all three expectations.
    EXPECT_EQ(identity.teamIdentifier, "4RWN7XQ2PL");
    EXPECT_EQ(identity.signingIdentifier, "com.orvane.vornex.app.launchservice.broker");
}

TEST_F(BrokerProcessTests, AnswersVersionTwo) {
    Object request = Object::dictionary();
    request.set("Operation", Object::string("version"));
    const Object reply = call(request)->reply();
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    // The same number as CFBundleVersion in the embedded list, but as an integer.
    EXPECT_EQ(reply.get("Version").int64Value(), 2);
}

TEST_F(BrokerProcessTests, AdvertiseThenDiscoverConnectsTheDiscovererToTheAdvertisersListener) {
    HandOverListener module;
    const Foundation::UUID volume;
    auto advertiser = call(advertisement(volume, module.endpoint()));
    // The broker program hides the UUID in its log, so the line is matched with <private> in its
    // place. That is unambiguous because the fixture starts a broker for each test and one
    // advertiser has been sent so far.
    ASSERT_TRUE(broker_->logged("Info", "Received 'volume-advertise' message for volume <private>"));

    auto client = discoverer(volume);
    EXPECT_EQ(client->readLine(), "discovered");
    EXPECT_EQ(client->readLine(), "greeting hi");
    // The greeting carries the client's own pid, so a match proves that the client process reached
    // this listener directly through the endpoint it was given.
    EXPECT_EQ(module.greetedBy(), client->pid());
    const Object reply = advertiser->reply();
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    EXPECT_EQ(reply.get("Success").boolValue(), true);
}

TEST_F(BrokerProcessTests, DiscoverThenAdvertiseConnectsTheDiscovererToTheAdvertisersListener) {
    HandOverListener module;
    const Foundation::UUID volume;
    auto client = discoverer(volume);
    // Makes sure the discoverer is the party that waits; the child needs time to start, and the
    // advertiser would otherwise get in first.
    ASSERT_TRUE(broker_->logged("Info", "Received 'volume-discover' for volume <private>"));

    auto advertiser = call(advertisement(volume, module.endpoint()));
    EXPECT_EQ(client->readLine(), "discovered");
    EXPECT_EQ(client->readLine(), "greeting hi");
    EXPECT_EQ(module.greetedBy(), client->pid());
    EXPECT_EQ(advertiser->reply().get("Success").boolValue(), true);
}

TEST_F(BrokerProcessTests, ASecondAdvertiserTurnsTheFirstAwayAndIsDiscovered) {
    HandOverListener first;
    HandOverListener second;
    const Foundation::UUID volume;
    // Taken before the first advertiser is sent, so the time checked below includes its whole
    // wait.
    const auto start = std::chrono::steady_clock::now();
    auto older = call(advertisement(volume, first.endpoint()));
    // Without this wait the two advertisers could arrive in the opposite order, and `older` would
    // be the one that stays.
    ASSERT_TRUE(broker_->logged("Info", "Received 'volume-advertise' message for volume <private>"));
    auto newer = call(advertisement(volume, second.endpoint()));

    const Object turnedAway = older->reply();
    ASSERT_EQ(turnedAway.type(), XPC::Type::dictionary) << turnedAway.description();
    EXPECT_EQ(turnedAway.get("Success").boolValue(), false);
    // Half of the usual 10 seconds, so a party that merely timed out cannot pass for one that was
    // overridden.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // at once, not at its deadline

    auto client = discoverer(volume);
    EXPECT_EQ(client->readLine(), "discovered");
    EXPECT_EQ(client->readLine(), "greeting hi");
    // Asks the second listener, which shows that the endpoint handed out was the newer one and not
    // just some endpoint that answers.
    EXPECT_EQ(second.greetedBy(), client->pid());
    EXPECT_EQ(newer->reply().get("Success").boolValue(), true);
}

TEST_F(BrokerProcessTests, ARequestWithoutAUsableVolumeOrEndpointGetsNoReply) {
    const Foundation::UUID volume;
    for (const auto& c : Testing::invalidRequests(volume)) {
        // One broker handles all the cases in turn, so it has to go on serving after each
        // rejection. The checks do not stop the loop, and the case name tells which request
        // failed.
        EXPECT_EQ(call(c.request)->reply(), XPC::errorConnectionInterrupted()) << c.name;
        EXPECT_TRUE(broker_->logged("Error", c.logged)) << c.name;
    }
}

TEST_F(BrokerProcessTests, APeerOutsideTheRequirementIsRefused) {
    const Foundation::UUID volume;
    // Same arguments and protocol as the normal client; what differs is the program, and with it
    // the identity the broker judges.
    auto stranger = discoverer(volume, BROKER_STRANGER);
    EXPECT_EQ(stranger->readLine(), "error");
    // The refusal shows in the printed line, not in the exit status, so 0 also tells that the
    // program ended normally.
    EXPECT_EQ(stranger->wait(), 0);
}

TEST_F(BrokerProcessBoundTests, ALonePartyIsToldFalseOnceTheRendezvousBoundHasPassed) {
    const Foundation::UUID volume;
    const auto sent = std::chrono::steady_clock::now();
    auto lone = call(advertisement(volume, Object::string("endpoint")));
    const Object reply = lone->reply();
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    EXPECT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.get("Success").boolValue(), false);
    // With the fixture's 2 seconds the wait must be at least 2 and less than 7. As 7 is below the
    // usual 10, the upper bound also proves that the broker took the time-out it was given.
    EXPECT_GE(waited, *rendezvousTimeout_);
    EXPECT_LT(waited, *rendezvousTimeout_ + 5s);
    // The error text is hidden as well as the volume, so the error code cannot be checked here;
    // the in-process tests compare it.
    EXPECT_TRUE(broker_->logged("Error", "Failed to broker 'volume-advertise' message for volume <private>: <private>"));
}

}  // namespace
}  // namespace ZKBroker
