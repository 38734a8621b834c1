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

class VolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mounted_ = std::make_unique<MountedVolume>(broker_, settings(), nullptr, responder());
        ASSERT_TRUE(mounted_->volume()) << mounted_->error();
        mounted_->nextRequest();  // FUSE_INIT
        mounted_->nextRequest();  // FUSE_STATFS
        root_ = Concurrency::runBlocking([&]() { return volume().activate({}); });
    }

    virtual MountedVolume::Settings settings() { return {}; }
    /// Answers in place of the file system (none by default).
    virtual MountedVolume::Responder responder() { return nullptr; }
    Volume& volume() { return *mounted_->volume(); }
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

    /// Runs `operation` to its end: "" on success, else its error described.
    template <class Operation>
    std::string failureOf(Operation operation) {
        return Concurrency::runBlocking([operation]() -> Concurrency::Task<std::string> {
            try {
                (void)co_await operation();
            } catch (...) {
                co_return describe(std::current_exception());
            }
            co_return std::string();
        });
    }

    /// The next request the FUSE process got.
    Vornex::Testing::FuseRequest next() { return mounted_->nextRequest(); }

    /// Shows that nothing was sent since the last request taken: the next
    /// one is the FUSE_STATFS this asks for.
    void expectNothingSent() {
        (void)volume().volumeStatistics();
        EXPECT_EQ(next().opcode(), ZKChannel::FUSE_STATFS.rawValue) << "something was sent";
    }

    XPC::Testing::ServiceDirectory directory_;
    InProcessBroker broker_;
    std::unique_ptr<MountedVolume> mounted_;
    std::shared_ptr<FSKit::FSItem> root_;
};

}  // namespace ZKFSModule::Testing
