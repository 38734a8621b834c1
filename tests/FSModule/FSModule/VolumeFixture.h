#pragma once
// A fixture for the volume's item operations: a volume mounted in this
// process against the in-memory FUSE file system, activated (its root item
// at hand), with helpers that run an operation to its end and read what the
// FUSE process received.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "MountedVolume.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFSModule::Testing {

/// How the host sees a POSIX error the module made itself.
inline std::string hostError(int code) {
    return "FSKit " + std::string(fs_errorForPOSIXError(code).what());
}

/// How a FUSE error reply (or a channel's POSIX error) reaches the caller.
inline std::string replyError(int code) {
    return "POSIX " + std::string(std::strerror(code));
}

/// An item of the host's own, not of the module.
class ForeignItem final : public FSKit::FSItem {};

class VolumeFixture : public MountedVolumeTest {
protected:
    void SetUp() override {
        MountedVolumeTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        root_ = Concurrency::runBlocking([&]() { return volume().activate({}); });
    }

    Vornex::Testing::FuseFileSystem& fileSystem() { return mounted_->fileSystem(); }

    /// The item `name` names in `directory` (the root by default).
    std::shared_ptr<Item> lookup(const char* name, std::shared_ptr<FSKit::FSItem> directory = nullptr) {
        auto found = Concurrency::runBlocking([&]() {
            return volume().lookupItem(FSKit::FSFileName(name), directory ? directory : root_);
        });
        EXPECT_EQ(found.name, FSKit::FSFileName(name));
        return std::dynamic_pointer_cast<Item>(found.item);
    }

    /// Puts node `node` with `mode` into the root as `name` and looks it up;
    /// the lookup's request is taken.
    std::shared_ptr<Item> itemOf(const std::string& name, std::uint64_t node, std::uint32_t mode) {
        fileSystem().add(1, name, node, {.mode = mode});
        auto item = lookup(name.c_str());
        next();
        return item;
    }

    /// The next request the FUSE process got.
    Vornex::Testing::FuseRequest next() { return mounted_->nextRequest(); }

    /// Shows that nothing was sent since the last request taken: the next
    /// one is the FUSE_STATFS this asks for.
    void expectNothingSent() {
        (void)volume().volumeStatistics();
        EXPECT_EQ(next().opcode(), ZKChannel::FUSE_STATFS.rawValue) << "something was sent";
    }

    std::shared_ptr<FSKit::FSItem> root_;
};

}  // namespace ZKFSModule::Testing
