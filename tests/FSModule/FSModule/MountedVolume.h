#pragma once
// A volume mounted in this process: its device is a regular file carrying
// the UUID, the broker is the test's own (VolumeTestSupport.h), and the FUSE
// process is the in-memory file system of tests/support served on the socket
// the hand-over gave this process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FSModule/FSModule/Volume.h"
#include "Platform/FSKit/FSResource.h"
#include "VolumeTestSupport.h"
#include "tests/support/FuseFileSystem.h"
#include "tests/support/FusePeer.h"

namespace ZKFSModule::Testing {

/// An open regular file whose first bytes are `bytes`, then zeros up to
/// `size` bytes; removed from the directory at once.
inline int deviceFile(const std::vector<std::uint8_t>& bytes, std::size_t size = 4096) {
    std::string pattern = (std::filesystem::temp_directory_path() / "device.XXXXXX").string();
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) {
        return -1;
    }
    ::unlink(pattern.c_str());
    std::vector<std::uint8_t> content(bytes);
    if (content.size() < size) {
        content.resize(size);
    }
    if (::write(descriptor, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

/// A resource over a file carrying `uuid`.
inline std::shared_ptr<FSKit::FSBlockDeviceResource> deviceCarrying(const Foundation::UUID& uuid,
                                                                    FSKit::FSBlockDeviceResource::FileOptions options = {
                                                                        "disk4", 512, 0}) {
    const auto& bytes = uuid.bytes();
    const int descriptor = deviceFile(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    auto resource = FSKit::FSBlockDeviceResource::overFile(descriptor, std::move(options));
    ::close(descriptor);
    return resource;
}

/// How `Volume::make` ended, described inside its task.
struct MakeOutcome {
    std::shared_ptr<Volume> volume;
    std::string error;  // empty on success
};

/// `Volume::make(resource)` in a task of its own.
class Making {
public:
    explicit Making(std::shared_ptr<FSKit::FSBlockDeviceResource> resource)
        : outcome_(XPC::Testing::makeInbox<MakeOutcome>()) {
        Concurrency::spawnDetached([resource = std::move(resource), outcome = outcome_]() -> Concurrency::Task<void> {
            MakeOutcome result;
            try {
                result.volume = co_await Volume::make(resource);
            } catch (...) {
                result.error = describe(std::current_exception());
            }
            outcome->post(std::move(result));
        });
    }

    MakeOutcome outcome() {
        if (!taken_) {
            taken_ = outcome_->take();
        }
        return taken_.value_or(MakeOutcome{nullptr, "no outcome in time"});
    }

private:
    XPC::Testing::SharedInbox<MakeOutcome> outcome_;
    std::optional<MakeOutcome> taken_;
};

/// One volume and its FUSE process.
class MountedVolume {
public:
    using Settings = Vornex::Testing::FuseFileSystem::Settings;
    /// Answers one request in place of the file system, which it may pass
    /// the request on to.
    using Responder = std::function<void(Vornex::Testing::FuseFileSystem& fileSystem, Vornex::Testing::FusePeer& peer,
                                          const Vornex::Testing::FuseRequest& request)>;

    /// Mounts a volume whose FUSE process answers by `settings` (through
    /// `responder`, when given); the broker must be listening.
    explicit MountedVolume(InProcessBroker& broker, Settings settings = Settings(),
                           std::shared_ptr<FSKit::FSBlockDeviceResource> resource = nullptr,
                           Responder responder = nullptr)
        : fileSystem_(settings) {
        if (!resource) {
            resource = deviceCarrying(uuid_);
        }
        Making making(resource);
        const XPC::Object reply = askForChannel(broker.nextAdvertisement().get("Endpoint"));
        const int descriptor = reply.get("FileHandle").dupFileDescriptor();
        if (descriptor >= 0) {
            fuse_ = std::make_unique<Vornex::Testing::FusePeer>(descriptor);
            if (responder) {
                fuse_->serve([this, responder = std::move(responder)](Vornex::Testing::FusePeer& peer,
                                                                      const Vornex::Testing::FuseRequest& request) {
                    responder(fileSystem_, peer, request);
                });
            } else {
                fuse_->serve(fileSystem_.handler());
            }
        }
        outcome_ = making.outcome();
    }
    ~MountedVolume() {
        if (fuse_) {
            fuse_->close();
        }
    }

    const Foundation::UUID& uuid() const { return uuid_; }
    const std::shared_ptr<Volume>& volume() const { return outcome_.volume; }
    const std::string& error() const { return outcome_.error; }
    Vornex::Testing::FuseFileSystem& fileSystem() { return fileSystem_; }
    Vornex::Testing::FusePeer& fuse() { return *fuse_; }

    /// The next request the FUSE process received (skipping none).
    Vornex::Testing::FuseRequest nextRequest() {
        return fileSystem_.requests().take().value_or(Vornex::Testing::FuseRequest{});
    }

private:
    Foundation::UUID uuid_;
    Vornex::Testing::FuseFileSystem fileSystem_;
    std::unique_ptr<Vornex::Testing::FusePeer> fuse_;
    MakeOutcome outcome_;
};

/// A volume mounted in this process with services of its own (a service
/// directory and the broker), for programs that run long: benchmarks and
/// fuzz targets. Its FUSE process records no requests, which a long run
/// would keep for ever.
class StandaloneVolume {
public:
    /// Mounts a volume whose FUSE process is the test file system (through
    /// `responder`, when given).
    explicit StandaloneVolume(MountedVolume::Responder responder = nullptr)
        : mounted_(broker_, unrecorded(), nullptr, std::move(responder)) {}

    const std::shared_ptr<Volume>& volume() const { return mounted_.volume(); }
    const std::string& error() const { return mounted_.error(); }
    Vornex::Testing::FuseFileSystem& fileSystem() { return mounted_.fileSystem(); }

    /// The test file system's settings with no request recorded.
    static MountedVolume::Settings unrecorded() {
        MountedVolume::Settings settings;
        settings.record = false;
        return settings;
    }

private:
    XPC::Testing::ServiceDirectory directory_;
    InProcessBroker broker_;
    MountedVolume mounted_;
};

/// A test on one volume mounted in this process whose FUSE process answers
/// by `settings()` (through `responder()`, when it gives one); the mount's
/// two requests (FUSE_INIT, FUSE_STATFS) are taken.
class MountedVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mounted_ = std::make_unique<MountedVolume>(broker_, settings(), nullptr, responder());
        ASSERT_TRUE(mounted_->volume()) << mounted_->error();
        mounted_->nextRequest();  // FUSE_INIT
        mounted_->nextRequest();  // FUSE_STATFS
    }

    virtual MountedVolume::Settings settings() { return {}; }
    /// Answers in place of the file system (none by default).
    virtual MountedVolume::Responder responder() { return nullptr; }
    Volume& volume() { return *mounted_->volume(); }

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

    XPC::Testing::ServiceDirectory directory_;
    InProcessBroker broker_;
    std::unique_ptr<MountedVolume> mounted_;
};

}  // namespace ZKFSModule::Testing
