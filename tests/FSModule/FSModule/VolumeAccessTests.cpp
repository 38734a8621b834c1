// Access checks on a volume mounted in this process: the mask sent for the
// host's access bits, with and without the FUSE process's extended access
// checks, and what its answers mean.

#include <gtest/gtest.h>

#include "Platform/Logging/CapturingSink.h"
#include "VolumeFixture.h"

namespace ZKFSModule {
namespace {

using Testing::MountedVolume;
using Testing::VolumeFixture;
using Testing::hostError;
using namespace ZKChannel;

struct MaskCase {
    std::uint64_t requested;
    std::uint32_t inhibited;  // the mask sent while extended access is inhibited
    std::uint32_t extended;   // and once the FUSE process checks it itself
};

// Bits 0 and 14 and above of the host's mask are never sent.
const MaskCase maskCases[] = {
    {0x0, 0x0, 0x0},                // nothing asked
    {0x2, 0x4, 0x204},              // read data: R_OK
    {0x4 | 0x8, 0x3, 0xC03},        // write data and execute: W_OK | X_OK
    {0x2000, 0x0, 0x200000},        // take ownership: no classic bit
    {0x80 | 0x10, 0x6, 0x9006},     // read attributes, delete
    {0x1 | 0x4000 | 0x8000, 0, 0},  // bits outside 1 to 13
};

class VolumeAccess : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        file_ = itemOf("file", 4, 0100755);
    }

    bool check(std::uint64_t requested) {
        return Concurrency::runBlocking(
            [&]() { return volume().checkAccess(file_, FSKit::FSAccessMask(requested)); });
    }

    /// Checks every case's request on the wire, the mask taken from `field`.
    void expectMasks(std::uint32_t MaskCase::*field) {
        for (const auto& each : maskCases) {
            SCOPED_TRACE(each.requested);
            EXPECT_TRUE(check(each.requested));
            const auto request = next();
            EXPECT_EQ(request.opcode(), FUSE_ACCESS.rawValue);
            EXPECT_EQ(request.header.nodeid, 4u);
            EXPECT_EQ(request.body.size(), sizeof(fuse_access_in));
            EXPECT_EQ(request.record<fuse_access_in>().mask, each.*field);
            EXPECT_EQ(request.record<fuse_access_in>().padding, 0u);
        }
    }

    std::shared_ptr<Item> file_;
};

TEST_F(VolumeAccess, AFuseProcessWithoutExtendedAccessChecksGetsOnlyTheClassicBits) {
    ASSERT_TRUE(volume().isExtendedAccessInhibited());
    expectMasks(&MaskCase::inhibited);
}

class VolumeExtendedAccess : public VolumeAccess {
protected:
    MountedVolume::Settings settings() override { return {.initFlags = 0x00800000}; }
};

TEST_F(VolumeExtendedAccess, AFuseProcessWithExtendedAccessChecksGetsTheHostsBitsAboveThem) {
    ASSERT_FALSE(volume().isExtendedAccessInhibited());
    expectMasks(&MaskCase::extended);
}

TEST_F(VolumeAccess, DenialsAnswerFalseAndOtherErrorsAreThrown) {
    Logging::CapturingSink log;
    struct Case {
        int answer;
        std::string outcome;
    };
    const Case cases[] = {
        {0, "true"},
        {EACCES, "false"},
        {ETXTBSY, "false"},
        {EROFS, "false"},
        {ENOSYS, hostError(ENOTSUP)},
        {EPERM, hostError(EPERM)},
        {ENOENT, hostError(ENOENT)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.answer);
        fileSystem().scriptNext(FUSE_ACCESS.rawValue, {}, -each.answer);
        std::string outcome;
        const std::string failure = failureOf([&]() -> Concurrency::Task<bool> {
            const bool allowed = co_await volume().checkAccess(file_, FSKit::FSAccessMask::writeData);
            outcome = allowed ? "true" : "false";
            co_return allowed;
        });
        EXPECT_EQ(failure.empty() ? outcome : failure, each.outcome);
        EXPECT_EQ(next().opcode(), FUSE_ACCESS.rawValue);
    }
    EXPECT_TRUE(log.contains(Logging::Level::info, "checkAccess() has been called"));
}

TEST_F(VolumeAccess, AChannelErrorIsRethrownUnchanged) {
    auto channel = volume().channel();
    Concurrency::runBlocking([&]() { return channel->close(); });
    const auto thrown = Concurrency::runBlocking([&]() -> Concurrency::Task<std::exception_ptr> {
        try {
            (void)co_await volume().checkAccess(file_, FSKit::FSAccessMask::readData);
        } catch (...) {
            co_return std::current_exception();
        }
        co_return nullptr;
    });
    ASSERT_TRUE(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (const Channel::Error&) {
    } catch (...) {
        ADD_FAILURE() << Testing::describe(std::current_exception());
    }
}

}  // namespace
}  // namespace ZKFSModule
