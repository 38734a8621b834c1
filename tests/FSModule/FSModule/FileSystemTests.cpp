// The module's file system: probing and loading block devices and refusing
// other resources, the container status, loads side by side, unloading.

#include "FSModule/FSModule/FileSystem.h"

#include <gtest/gtest.h>

#include "MountedVolume.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/support/ReplyInbox.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

using Testing::InProcessBroker;
using Vornex::Testing::ReplyInbox;

// Joins domain and code with one space so that a single comparison checks both, as in
// "ZKFSModule.FileSystem.Error 0".
std::string domainOf(const FSKit::Error& error) {
    return error.domain() + " " + std::to_string(error.code());
}

TEST(FileSystem, EveryBlockDeviceIsUsableAsTheSameVolumeOfTheSameContainerAndNothingElseIs) {
    ReplyInbox<FSKit::FSProbeResult> replies;
    // The two devices differ in length and content, sixteen zero bytes against four letters, yet
    // must give an equal probe result.
    for (const auto& content : {std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>{'E', 'X', 'T', '4'}}) {
        const int descriptor = Testing::deviceFile(content);
        FileSystem::shared()->probeResource(FSKit::FSBlockDeviceResource::overFile(descriptor, {"disk4", 512, 0}),
                                            replies.handler("probe"));
        ::close(descriptor);
        const auto outcome = replies.take(std::chrono::milliseconds(0));  // replied before returning
        // Stops the test when there is no reply or a failure, since the next line dereferences
        // both the outcome and its value.
        ASSERT_TRUE(outcome && outcome->successValue());
        EXPECT_EQ(*outcome->successValue(), FSKit::FSProbeResult::usable("Tessvar Volume", FileSystem::containerIdentifier()));
    }
    // The comparison in the loop takes its expected identifier from the same function and would
    // pass with any value; this literal pins the value itself.
    EXPECT_EQ(FileSystem::containerIdentifier().uuid().uuidString(), "00000000-0000-0000-0054-657373766172");

    FileSystem::shared()->probeResource(FSKit::FSPathURLResource::make("/tmp"), replies.handler("probe"));
    const auto refused = replies.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(refused && refused->failureValue());
    EXPECT_EQ(domainOf(*refused->failureValue()), "ZKFSModule.FileSystem.Error 0");
}

TEST(FileSystem, LoadingAnotherKindOfResourceFailsBeforeReturning) {
    ReplyInbox<std::shared_ptr<FSKit::FSVolume>> replies;
    // No service directory or broker is set up here: the refusal has to come from the kind of
    // resource alone.
    FileSystem::shared()->loadResource(FSKit::FSPathURLResource::make("/tmp"), {}, replies.handler("load"));
    const auto refused = replies.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(refused && refused->failureValue());
    EXPECT_EQ(domainOf(*refused->failureValue()), "ZKFSModule.FileSystem.Error 0");
}

TEST(FileSystem, LoadsRunSideBySideAndOnlyASuccessfulOneMakesTheContainerReady) {
    // Declared before the broker, so it is destroyed after it.
    XPC::Testing::ServiceDirectory directory;
    InProcessBroker broker;
    // Loads of this file system wait 3 seconds for their FUSE process instead
    // of the usual 10.
    constexpr auto bound = std::chrono::seconds(3);
    // An instance of its own gives the short bound and a container status that loads on the shared
    // file system cannot have changed.
    const auto made = FileSystem::make(bound);
    FileSystem& fileSystem = *made;

    // A load whose FUSE process never asks fails at the bound, later; the
    // container keeps its status.
    ReplyInbox<std::shared_ptr<FSKit::FSVolume>> waiting;
    // Read before the load starts, so the measured time is never shorter than the load's own wait.
    const auto started = std::chrono::steady_clock::now();
    fileSystem.loadResource(Testing::deviceCarrying(Foundation::UUID()), {}, waiting.handler("load"));
    // Taken before the second load starts, so that the next advertisement belongs to that one.
    // Nobody asks this endpoint for a channel, which leaves the first load waiting.
    const XPC::Object idleEndpoint = broker.nextAdvertisement().get("Endpoint");

    // Meanwhile another load goes through.
    ReplyInbox<std::shared_ptr<FSKit::FSVolume>> served;
    fileSystem.loadResource(Testing::deviceCarrying(Foundation::UUID()), {}, served.handler("load"));
    const XPC::Object reply = Testing::askForChannel(broker.nextAdvertisement().get("Endpoint"));
    Vornex::Testing::FuseFileSystem fuseFileSystem;
    Vornex::Testing::FusePeer fuse(reply.get("FileHandle").dupFileDescriptor());
    // Serving starts before the load's reply is awaited, because the load needs its FUSE requests
    // answered. The handler's file system is declared before the peer and so outlives it.
    fuse.serve(fuseFileSystem.handler());
    const auto loaded = served.take();
    ASSERT_TRUE(loaded && loaded->successValue());
    EXPECT_TRUE(std::dynamic_pointer_cast<Volume>(*loaded->successValue()));
    EXPECT_EQ(fileSystem.containerStatus(), FSKit::FSContainerStatus::ready());
    // Its bound cannot have passed yet unless this machine was very slow.
    const auto early = waiting.take(std::chrono::milliseconds(0));
    // The clock is read after the inbox: at 2.9 seconds an early reply would be wrong, at 3.1 it
    // may be the timeout, so the check is skipped.
    if (std::chrono::steady_clock::now() - started < bound) {
        EXPECT_EQ(early, std::nullopt) << "still waiting for its FUSE process";
    }

    // A reply already taken above is reused, since waiting for a second one would find nothing.
    const auto failed = early ? early : waiting.take();
    ASSERT_TRUE(failed && failed->failureValue());
    EXPECT_EQ(domainOf(*failed->failureValue()), "NSPOSIXErrorDomain " + std::to_string(ETIMEDOUT));
    // The late failure must not undo the status that the successful load set.
    EXPECT_EQ(fileSystem.containerStatus(), FSKit::FSContainerStatus::ready());
}

TEST(FileSystem, AFailedLoadLeavesTheContainerStatusAsItWas) {
    XPC::Testing::ServiceDirectory directory;
    InProcessBroker broker(InProcessBroker::Answer::notDiscovered);
    FileSystem& fileSystem = *FileSystem::shared();
    // Other tests may have used the shared file system already, so the status is compared with
    // this snapshot, not with a fixed value.
    const auto before = fileSystem.containerStatus();
    ReplyInbox<std::shared_ptr<FSKit::FSVolume>> replies;
    fileSystem.loadResource(Testing::deviceCarrying(Foundation::UUID()), {}, replies.handler("load"));
    const auto failed = replies.take();
    ASSERT_TRUE(failed && failed->failureValue());
    EXPECT_EQ(fileSystem.containerStatus(), before);
}

TEST(FileSystem, UnloadingRepliesWithoutErrorAndDidFinishLoadingLogs) {
    Logging::CapturingSink log;
    ReplyInbox<void> replies;
    FileSystem::shared()->unloadResource(FSKit::FSPathURLResource::make("/tmp"), {}, replies.handler("unload"));
    const auto outcome = replies.take();
    // Tells a missing reply apart from one without an error, which the next check alone could not.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->failureValue());
    FileSystem::shared()->didFinishLoading();
    EXPECT_TRUE(log.contains(Logging::Level::info, "File system did finish loading"));
}

}  // namespace
}  // namespace ZKFSModule
