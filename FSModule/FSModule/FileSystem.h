#pragma once
// `FileSystem`: the module's unary file system, the front door the host
// calls. It keeps no state of its own: every block device is usable, as the
// volume "Tessvar Volume" of one fixed container, and loading a device makes
// one `Volume` (Volume.h), which does the real work (the device's UUID, the
// hand-over to the FUSE process, FUSE_INIT). Unloading does nothing; a
// volume gives its device back when it is deactivated.
//
// `FileSystemExtension` is the program's extension type: the host makes it
// and serves `FileSystem::shared()`.

#include <exception>
#include <memory>
#include <string>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/FSKit/Error.h"
#include "Platform/FSKit/FSUnaryFileSystem.h"

namespace ZKFSModule {

class FileSystem final : public FSKit::FSUnaryFileSystem, public std::enable_shared_from_this<FileSystem> {
public:
    class Error final : public std::exception, public FSKit::CustomError {
    public:
        enum Case { unsupportedResource = 0 };

        Error(Case value) noexcept : case_(value) {}
        Case value() const noexcept { return case_; }
        const char* what() const noexcept override { return "FileSystem.Error.unsupportedResource"; }
        std::string errorDomain() const override { return "ZKFSModule.FileSystem.Error"; }
        int errorCode() const override { return case_; }
        friend bool operator==(const Error& lhs, const Error& rhs) noexcept { return lhs.case_ == rhs.case_; }

    private:
        Case case_;
    };

    /// The name every probed device gets.
    static constexpr const char* volumeName = "Tessvar Volume";
    /// The container every probed device is in: 00000000-0000-0000-0054-657373766172.
    static FSKit::FSContainerIdentifier containerIdentifier();

    /// The one file system of the process, made on first use (safe against
    /// concurrent first use). Its loads wait the usual bound for their FUSE
    /// process (`Volume::handOverTimeout`).
    static const std::shared_ptr<FileSystem>& shared();

    /// A file system of its own whose loads wait at most `handOverTimeout`
    /// for their FUSE process's channel request.
    static std::shared_ptr<FileSystem> make(Concurrency::Duration handOverTimeout);

    /// Replies before returning: usable, named "Tessvar Volume", in the fixed
    /// container, for any block device (nothing is read from it);
    /// `Error::unsupportedResource` for any other resource.
    void probeResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::ReplyHandler<FSKit::FSProbeResult> reply) override;

    /// A resource that is not a block device: replies before returning, with
    /// `Error::unsupportedResource`. A block device: returns at once and
    /// replies later, from a task, with the new volume (the container is
    /// ready from then on) or with the volume's error (nothing changes).
    /// The options are not read. The task holds the file system.
    void loadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options,
                      FSKit::ReplyHandler<std::shared_ptr<FSKit::FSVolume>> reply) override;

    /// Does nothing; replies from a task, without error.
    void unloadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options,
                        FSKit::ReplyHandler<void> reply) override;
    Concurrency::Task<void> unloadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options);

    /// Logs "File system did finish loading".
    void didFinishLoading() override;

private:
    struct Construction {};
    Concurrency::Duration handOverTimeout_;

public:
    FileSystem(Construction, Concurrency::Duration handOverTimeout) : handOverTimeout_(handOverTimeout) {}
};

/// The program's extension type.
struct FileSystemExtension {
    std::shared_ptr<FSKit::FSUnaryFileSystem> fileSystem = FileSystem::shared();
};

}  // namespace ZKFSModule
