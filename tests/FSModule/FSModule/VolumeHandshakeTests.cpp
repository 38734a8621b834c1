// The mount handshake in this process: the broker is a listener of the test's
// own that pairs every advertisement at once, and the test plays the FUSE
// side through the endpoint it was given. Requests that are served or
// refused, a broker that does not pair or is not there, a peer that dies or
// never asks, a second request, and what is left after many loads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "FSModule/FSModule/Volume.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/FSKit/Error.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Logging/CapturingSink.h"
#include "Platform/XPC/XPCSession.h"
#include "VolumeTestSupport.h"
#include "tests/support/FusePeer.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

using namespace std::chrono_literals;
using Testing::askForChannel;
using Testing::channelRequest;
using Testing::InProcessBroker;
using XPC::Object;

using Testing::Connecting;
using Testing::Outcome;

class VolumeHandshake : public ::testing::Test {
protected:
    XPC::Testing::ServiceDirectory directory_;
};

TEST(VolumeError, EachCaseKeepsItsCodeAndTextAndReachesTheHostInTheVolumeDomain) {
    // The codes are what the host tells the cases apart by: a number may
    // never move to another case.
    const struct {
        Volume::VError::Case value;
        int code;
        const char* description;
    } cases[] = {
        {Volume::VError::unsupportedBinaryInterface, 0, "Volume.VError.unsupportedBinaryInterface"},
        {Volume::VError::unexpectedMessage, 1, "Volume.VError.unexpectedMessage"},
        {Volume::VError::unsupported, 2, "Volume.VError.unsupported"},
        {Volume::VError::advertiseFailed, 3, "Volume.VError.advertiseFailed"},
        {Volume::VError::resourceTypeUnsupported, 4, "Volume.VError.resourceTypeUnsupported"},
        {Volume::VError::peerCodeSigningRequirement, 5, "Volume.VError.peerCodeSigningRequirement"},
    };
    for (const auto& [value, code, description] : cases) {
        SCOPED_TRACE(description);
        const Volume::VError error(value);
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.what(), description);
        const FSKit::Error bridged = FSKit::Error::bridging(std::make_exception_ptr(error));
        EXPECT_EQ(bridged.domain(), "ZKFSModule.Volume.VError");
        EXPECT_EQ(bridged.code(), code);
    }
    // The version travels beside the case and does not change its code.
    const auto old = Volume::VError::unsupportedBinaryInterfaceVersion({7, 18});
    EXPECT_EQ(old.code(), 0);
    EXPECT_EQ(FSKit::Error::bridging(std::make_exception_ptr(old)).code(), 0);
    EXPECT_EQ(old.version(), (Volume::VError::Version{7, 18}));
    EXPECT_NE(old, Volume::VError(Volume::VError::unsupportedBinaryInterface));
}

TEST_F(VolumeHandshake, AdvertisesTheVolumeAndHandsTheFuseProcessASocketThatTheChannelSpeaksOn) {
    Logging::CapturingSink log;
    InProcessBroker broker;
    const Foundation::UUID volume;
    Connecting connecting(volume);

    const Object advertisement = broker.nextAdvertisement();
    ASSERT_TRUE(advertisement);
    EXPECT_EQ(advertisement.count(), 3u) << advertisement.description();
    EXPECT_EQ(XPC::XPCDictionary(advertisement).get<std::string>("Operation"), "volume-advertise");
    EXPECT_EQ(XPC::XPCDictionary(advertisement).get<Foundation::UUID>("Volume"), volume);

    const Object reply = askForChannel(advertisement.get("Endpoint"));
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    EXPECT_EQ(reply.count(), 1u) << "only the file handle";
    const int descriptor = reply.get("FileHandle").dupFileDescriptor();
    ASSERT_GE(descriptor, 0);
    Vornex::Testing::FusePeer fuse(descriptor);

    const Outcome outcome = connecting.outcome();
    ASSERT_TRUE(outcome.channel) << outcome.error;
    EXPECT_TRUE(log.contains(Logging::Level::info, "Creating channel"));

    // Both ways over the socket: a request reaches the FUSE side, its reply
    // reaches the module.
    auto statistics = Concurrency::spawnDetached([channel = outcome.channel]() -> Concurrency::Task<std::size_t> {
        co_await channel->open();
        auto reply = co_await channel->process(ZKChannel::Request::statfs());
        co_return static_cast<std::size_t>(reply.data().count());
    });
    const auto request = fuse.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->opcode(), ZKChannel::FUSE_STATFS.rawValue);
    fuse.reply(request->unique(), Vornex::Testing::countingBytes(80));
    EXPECT_EQ(statistics.waitBlocking().get(), 80u);

    Concurrency::runBlocking([channel = outcome.channel]() { return channel->close(); });
    fuse.waitForEndOfStream();
    // The listener is gone with the hand-over.
    EXPECT_EQ(askForChannel(advertisement.get("Endpoint")), XPC::errorConnectionInvalid());
}

TEST_F(VolumeHandshake, ARequestThatIsNotForASocketWithOptionsIsRefusedWithoutAReply) {
    struct Case {
        const char* name;
        Object request;
    };
    Object optionsAsText = channelRequest();
    optionsAsText.set("Options", Object::string("allow_other"));
    const Case cases[] = {
        {"lower-case socket", channelRequest("socket")},
        {"another channel type", channelRequest("Pipe")},
        {"no Options", channelRequest("Socket", false)},
        {"Options not an array", optionsAsText},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        InProcessBroker broker;
        Connecting connecting;
        const Object endpoint = broker.nextAdvertisement().get("Endpoint");
        const Object reply = askForChannel(endpoint, each.request);
        EXPECT_NE(reply.type(), XPC::Type::dictionary) << reply.description();
        EXPECT_EQ(connecting.outcome().error, "Volume.VError.unexpectedMessage");
        EXPECT_EQ(askForChannel(endpoint), XPC::errorConnectionInvalid()) << "listener cancelled";
    }
}

TEST_F(VolumeHandshake, ABrokerThatDoesNotPairTheVolumeFailsTheLoadAfterItsLogLine) {
    Logging::setPrivateDataEnabled(true);
    for (const auto answer : {InProcessBroker::Answer::notDiscovered, InProcessBroker::Answer::withoutSuccess}) {
        Logging::CapturingSink log;
        InProcessBroker broker(answer);
        const Foundation::UUID volume;
        Connecting connecting(volume);
        const Object endpoint = broker.nextAdvertisement().get("Endpoint");
        EXPECT_EQ(connecting.outcome().error, "Volume.VError.advertiseFailed");
        EXPECT_TRUE(log.contains(Logging::Level::error, "Volume " + volume.uuidString() + " has not been discovered"));
        EXPECT_EQ(askForChannel(endpoint), XPC::errorConnectionInvalid()) << "listener cancelled";
    }
    Logging::setPrivateDataEnabled(false);
}

TEST_F(VolumeHandshake, NoBrokerFailsTheLoadWithTheConnectionError) {
    Connecting connecting;
    EXPECT_EQ(connecting.outcome().error, "XPC Connection invalid");
    EXPECT_LT(connecting.waited(), 10s);
}

TEST_F(VolumeHandshake, APeerThatGoesAwayBeforeAskingEndsTheLoadAtOnce) {
    InProcessBroker broker;
    Connecting connecting;
    const Object endpoint = broker.nextAdvertisement().get("Endpoint");
    auto peer = Testing::connectTo(endpoint);
    peer->cancel();
    EXPECT_EQ(connecting.outcome().error.rfind("XPC ", 0), 0u) << connecting.outcome().error;
    EXPECT_LT(connecting.waited(), Volume::handOverTimeout);
}

TEST_F(VolumeHandshake, APeerThatNeverAsksEndsTheLoadAtTheBound) {
    constexpr auto bound = 1s;  // instead of the usual 10 seconds
    InProcessBroker broker;
    Connecting connecting(Foundation::UUID(), bound);
    const Object endpoint = broker.nextAdvertisement().get("Endpoint");
    const auto advertised = std::chrono::steady_clock::now();
    auto peer = Testing::connectTo(endpoint);
    EXPECT_EQ(connecting.outcome().error, "POSIX " + std::string(std::strerror(ETIMEDOUT)));
    const auto waited = std::chrono::steady_clock::now() - advertised;
    EXPECT_GE(waited, bound - 100ms);
    EXPECT_LT(waited, bound + 5s);
    auto events = XPC::Testing::makeInbox<Object>();
    peer->setEventHandler(XPC::Testing::post(events));
    peer->cancel();
}

TEST_F(VolumeHandshake, ASecondRequestGetsNoReplyAndTheFirstHandOverStands) {
    InProcessBroker broker;
    Connecting connecting;
    const Object endpoint = broker.nextAdvertisement().get("Endpoint");
    auto first = Testing::connectTo(endpoint);
    auto second = Testing::connectTo(endpoint);
    auto firstReply = XPC::Testing::makeInbox<Object>();
    first->sendMessageWithReply(channelRequest(), XPC::Testing::post(firstReply));
    const Object reply = firstReply->take().value_or(Object());
    ASSERT_EQ(reply.type(), XPC::Type::dictionary);
    // The second peer asks only once the first has its socket.
    auto secondReply = XPC::Testing::makeInbox<Object>();
    second->sendMessageWithReply(channelRequest(), XPC::Testing::post(secondReply));
    EXPECT_NE(secondReply->take().value_or(Object()).type(), XPC::Type::dictionary);

    const Outcome outcome = connecting.outcome();
    ASSERT_TRUE(outcome.channel) << outcome.error;
    Vornex::Testing::FusePeer fuse(reply.get("FileHandle").dupFileDescriptor());
    Concurrency::runBlocking([channel = outcome.channel]() -> Concurrency::Task<void> {
        co_await channel->open();
        co_await channel->close();
    });
    fuse.waitForEndOfStream();
    first->cancel();
    second->cancel();
}

/// One load whose FUSE side asks with `request`; a served one is opened and
/// closed again, as a deactivation would.
void loadOnce(InProcessBroker& broker, const Object& request) {
    Connecting connecting;
    const Object reply = askForChannel(broker.nextAdvertisement().get("Endpoint"), request);
    const Outcome outcome = connecting.outcome();
    if (!outcome.channel) {
        EXPECT_EQ(outcome.error, "Volume.VError.unexpectedMessage");
        return;
    }
    Vornex::Testing::FusePeer fuse(reply.get("FileHandle").dupFileDescriptor());
    Concurrency::runBlocking([channel = outcome.channel]() -> Concurrency::Task<void> {
        co_await channel->open();
        co_await channel->close();
    });
    fuse.waitForEndOfStream();
}

TEST_F(VolumeHandshake, ManyServedAndRefusedLoadsLeaveNoSocketOrThreadBehind) {
    InProcessBroker broker;
    const Object refused = channelRequest("socket");
    // The first loads start what lives as long as the process (pools, queues).
    for (int i = 0; i < 5; ++i) {
        loadOnce(broker, channelRequest());
        loadOnce(broker, refused);
    }
    ASSERT_TRUE(Dispatch::quiesce());
    const std::size_t sockets = Testing::socketCount();
    const std::size_t threads = Testing::threadCount();

    for (int i = 0; i < 200; ++i) {
        loadOnce(broker, channelRequest());
        loadOnce(broker, refused);
    }
    // Connections end on their own queues as their peers' ends close: what
    // is left must go within the patience. A socket still closing when the
    // first count was taken may be gone by now, so only growth is a leak.
    // The counts are judged where they settled: a worker started afterwards
    // for late work (an end of stream seen after the quiesce) comes and goes.
    std::size_t socketsLeft = 0;
    std::size_t threadsLeft = 0;
    EXPECT_TRUE(XPC::Testing::eventually([&] {
        const bool quiet = Dispatch::quiesce();
        socketsLeft = Testing::socketCount();
        threadsLeft = Testing::threadCount();
        return quiet && socketsLeft <= sockets && threadsLeft <= threads;
    })) << socketsLeft << " sockets (" << sockets << " before), " << threadsLeft << " threads (" << threads
        << " before)";
}

}  // namespace
}  // namespace ZKFSModule
