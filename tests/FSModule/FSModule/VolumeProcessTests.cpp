// The mount handshake across processes: the real broker program, the module
// in this process, and the FUSE-side program that plays the product's FUSE
// library, in both orders of arrival at the broker, and a FUSE side whose
// program the hand-over listener does not admit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "FSModule/FSModule/Volume.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/XPC/XPCSession.h"
#include "MountedVolume.h"
#include "VolumeTestSupport.h"
#include "tests/FSModule/Broker/BrokerProgram.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

using namespace std::chrono_literals;
using XPC::Testing::Child;
using ZKChannel::FUSE_INIT;

/// The FUSE-side program for `volume`, with `options`.
std::unique_ptr<Child> fuseProcess(const std::string& directory, const Foundation::UUID& volume,
                                   std::vector<std::string> options = {}, const char* program = FUSE_PROCESS) {
    // The program takes its arguments by position: the service directory, then the volume's UUID,
    // then the options.
    std::vector<std::string> arguments{directory, volume.uuidString()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return std::make_unique<Child>(program, arguments);
}

// Broker and FUSE program both receive the path of `directory_`, which is how they meet. It is
// declared before `broker_`, so it is destroyed after it and outlives the broker using it.
class VolumeAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        broker_ = std::make_unique<ZKBroker::Testing::BrokerProgram>(directory_.path());
        // Stops the test here if the broker isn't listening, since both sides have to reach it
        // first.
        ASSERT_TRUE(broker_->listening());
    }

    XPC::Testing::ServiceDirectory directory_;
    std::unique_ptr<ZKBroker::Testing::BrokerProgram> broker_;
};

/// Opens `channel`, sends FUSE_STATFS and closes it again.
void exchangeOverChannel(const std::shared_ptr<ZKChannel::Channel>& channel) {
    // The order matters: the channel has to be open before a request is processed, and the close
    // is what makes the FUSE program print "end". The lambda holds its own reference to the
    // channel while it runs.
    Concurrency::runBlocking([channel]() -> Concurrency::Task<void> {
        co_await channel->open();
        (void)co_await channel->process(ZKChannel::Request::statfs());
        co_await channel->close();
    });
}

TEST_F(VolumeAcrossProcesses, TheFuseSideAsksFirstAndGetsTheSocket) {
    const Foundation::UUID volume;
    auto fuse = fuseProcess(directory_.path(), volume);
    // Checking the broker's log before the module starts fixes the order of arrival; without it
    // either side could come first.
    ASSERT_TRUE(broker_->logged("Info", "Received 'volume-discover' for volume <private>"));
    Testing::Connecting connecting(volume);
    EXPECT_EQ(fuse->readLine(), "discovered");
    EXPECT_EQ(fuse->readLine(), "handle");
    const auto outcome = connecting.outcome();
    ASSERT_TRUE(outcome.channel) << outcome.error;
    exchangeOverChannel(outcome.channel);
    // The first number is the opcode, 17 for FUSE_STATFS, which shows that the request went over
    // the socket handed over through the broker.
    EXPECT_EQ(fuse->readLine(), "request 17 1");
    EXPECT_EQ(fuse->readLine(), "end");
    EXPECT_EQ(fuse->wait(), 0);
}

TEST_F(VolumeAcrossProcesses, TheModuleAdvertisesFirstAndTheFuseSideGetsTheSocket) {
    const Foundation::UUID volume;
    Testing::Connecting connecting(volume);
    // Constructing `connecting` is enough to start the module's side, as the broker logs its
    // message before the outcome is asked for. The FUSE program starts after that.
    ASSERT_TRUE(broker_->logged("Info", "Received 'volume-advertise' message for volume <private>"));
    auto fuse = fuseProcess(directory_.path(), volume);
    EXPECT_EQ(fuse->readLine(), "discovered");
    EXPECT_EQ(fuse->readLine(), "handle");
    const auto outcome = connecting.outcome();
    ASSERT_TRUE(outcome.channel) << outcome.error;
    exchangeOverChannel(outcome.channel);
    EXPECT_EQ(fuse->readLine(), "request 17 1");
    EXPECT_EQ(fuse->readLine(), "end");
}

// 7.19 is the lowest version accepted and 7.18 is refused; higher ones load, even with another
// major number, as 8.0 shows. An answer too short to decode fails with a data error instead of a
// version error.
TEST_F(VolumeAcrossProcesses, TheFuseInitAnswerDecidesTheLoadByItsVersion) {
    struct Case {
        std::vector<std::string> options;
        std::string error;  // empty: the volume loads
    };
    const Case cases[] = {
        {{"--init", "7.19"}, ""},
        {{"--init", "7.31"}, ""},
        {{"--init", "8.0"}, ""},
        {{"--init", "7.18"}, "Volume.VError.unsupportedBinaryInterface 7.18"},
        {{"--short-init"}, "other insufficientData"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.options.back());
        // A new UUID for each case, because the cases share one broker and must not be matched
        // with an earlier volume.
        const Foundation::UUID volume;
        Testing::Making making(Testing::deviceCarrying(volume));
        auto fuse = fuseProcess(directory_.path(), volume, each.options);
        EXPECT_EQ(fuse->readLine(), "discovered");
        EXPECT_EQ(fuse->readLine(), "handle");
        const auto outcome = making.outcome();
        // Expected in failing cases too: the version is judged from the answer, so the request has
        // been sent by then.
        EXPECT_EQ(fuse->readLine(), "request " + std::to_string(FUSE_INIT.rawValue) + " 0");
        if (each.error.empty()) {
            ASSERT_TRUE(outcome.volume) << outcome.error;
            EXPECT_EQ(outcome.volume->uuid(), volume);
            // The module closes the channel; the FUSE side sees its socket end.
            auto channel = outcome.volume->channel();
            ASSERT_TRUE(channel);
            // A loaded volume keeps its channel open, so the test has to close it; otherwise the
            // loop below would wait for an "end" that has no cause.
            Concurrency::runBlocking([channel]() { return channel->close(); });
        } else {
            EXPECT_EQ(outcome.error, each.error);
            EXPECT_FALSE(outcome.volume);
        }
        // A failed load closes the channel at once: the FUSE side's socket ends.
        for (std::string line = fuse->readLine(); line != "end"; line = fuse->readLine()) {
            // Other lines before "end" are skipped, but an empty one fails the test, so that a
            // program without further output can't keep the loop running forever.
            ASSERT_FALSE(line.empty()) << "the FUSE side's socket did not end";
        }
        EXPECT_EQ(fuse->wait(), 0);
    }
}

// The broker answers this program, hence "discovered", but the hand-over itself gets no reply. The
// module is not told of a refusal and gives up when its time limit runs out, with ETIMEDOUT.
TEST_F(VolumeAcrossProcesses, AFuseSideOfAnotherIdentityIsNotServedAndTheLoadFailsAtTheBound) {
    constexpr auto bound = 2s;  // instead of the usual 10 seconds
    const Foundation::UUID volume;
    Testing::Connecting connecting(volume, bound);
    ASSERT_TRUE(broker_->logged("Info", "Received 'volume-advertise' message for volume <private>"));
    auto stranger = fuseProcess(directory_.path(), volume, {}, FUSE_PROCESS_STRANGER);
    EXPECT_EQ(stranger->readLine(), "discovered");
    // Taken after the module began to connect, so the time measured can be a little shorter than
    // the module's own wait. The checks allow for that and for a slow machine: with a bound of 2 s
    // they accept from 1 s up to 7 s.
    const auto discovered = std::chrono::steady_clock::now();
    EXPECT_EQ(stranger->readLine(), "no reply");
    const auto outcome = connecting.outcome();
    const auto waited = std::chrono::steady_clock::now() - discovered;
    EXPECT_EQ(outcome.error, "POSIX " + std::string(std::strerror(ETIMEDOUT)));
    EXPECT_GE(waited, bound - 1s);
    EXPECT_LT(waited, bound + 5s);
}

TEST_F(VolumeAcrossProcesses, AFuseSideThatHangsUpEndsTheLoadAtOnce) {
    const Foundation::UUID volume;
    Testing::Connecting connecting(volume);
    auto fuse = fuseProcess(directory_.path(), volume, {"--hang-up"});
    EXPECT_EQ(fuse->readLine(), "discovered");
    // `rfind` with position 0 can match at the start alone, so this tests for the prefix "XPC "
    // and leaves the rest of the text open.
    EXPECT_EQ(connecting.outcome().error.rfind("XPC ", 0), 0u) << connecting.outcome().error;
    // Ending before the time limit shows that the hang-up itself ended the load, not the timeout.
    EXPECT_LT(connecting.waited(), Volume::handOverTimeout);
}

}  // namespace
}  // namespace ZKFSModule
