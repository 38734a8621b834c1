#pragma once
// A fixture for the volume's item operations: a volume mounted in this process
// on the in-memory test file system (MountedVolume.h), activated, with the
// mount's own requests already taken, and helpers that run an operation and
// describe how it ended.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "MountedVolume.h"

namespace ZKFSModule::Testing {

class VolumeOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        mounted_ = std::make_unique<MountedVolume>(broker_, settings());
        ASSERT_TRUE(mounted_->volume()) << mounted_->error();
        next();  // FUSE_INIT
        next();  // FUSE_STATFS
        root_ = Concurrency::runBlocking([&]() { return volume().activate({}); });
    }

    /// How the FUSE process answers FUSE_INIT.
    virtual MountedVolume::Settings settings() { return {}; }

    Volume& volume() { return *mounted_->volume(); }
    Vornex::Testing::FuseFileSystem& fileSystem() { return mounted_->fileSystem(); }
    const std::shared_ptr<FSKit::FSItem>& root() const { return root_; }

    /// The next request the FUSE process answered.
    Vornex::Testing::FuseRequest next() { return mounted_->nextRequest(); }

    /// Puts node `node` with `mode` under the root as `name` and looks it up
    /// (the lookup's request is taken).
    std::shared_ptr<Item> itemOf(const std::string& name, std::uint64_t node, std::uint32_t mode) {
        fileSystem().add(1, name, node, {.mode = mode});
        auto found = Concurrency::runBlocking(
            [&]() { return volume().lookupItem(FSKit::FSFileName(name), root_); });
        next();
        return std::dynamic_pointer_cast<Item>(found.item);
    }

    /// How `operation()` (returning a task) ended: "" on success, else the
    /// error described (`describe`).
    template <class Operation>
    static std::string failureOf(Operation operation) {
        return Concurrency::runBlocking([operation]() -> Concurrency::Task<std::string> {
            try {
                (void)co_await operation();
            } catch (...) {
                co_return describe(std::current_exception());
            }
            co_return std::string();
        });
    }

    /// The description of the host's error for POSIX code `code`.
    static std::string posix(int code) { return "FSKit " + std::string(fs_errorForPOSIXError(code).what()); }

    XPC::Testing::ServiceDirectory directory_;
    InProcessBroker broker_;
    std::unique_ptr<MountedVolume> mounted_;
    std::shared_ptr<FSKit::FSItem> root_;
};

}  // namespace ZKFSModule::Testing
