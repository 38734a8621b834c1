#pragma once
// The extension host on the kernel's FUSE client: what FSKit does for a file
// system, for one block device and one mount point.
//
// start(): probes the device (it must be usable), loads it, mounts and
// activates the volume, then mounts a kernel FUSE file system at the mount
// point. serve(): answers the kernel until the file system is unmounted
// (umount, or the kernel ends the session) or stop() is called; then it
// unmounts the kernel file system, reclaims the items the kernel still held,
// and unmounts, deactivates and unloads the volume. Requests still unanswered
// `unansweredGrace` after the kernel session ended (a FUSE process that stopped
// answering or reading) are failed by a forced deactivation first, so the
// teardown always ends. A failing start undoes
// what it did, in the same order, and throws HostError with a message for
// the user; nothing is left mounted.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/FSKit/FSResource.h"
#include "Platform/FSKit/FSUnaryFileSystem.h"
#include "Platform/FSKit/Host/MountOptions.h"

struct fuse_session;

namespace FSKit::Host {

class KernelSession;

class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Host {
public:    /// How long the teardown waits for the requests in flight before it
    /// deactivates the volume by force (the FUSE process is not answering).
    static constexpr std::chrono::seconds unansweredGrace{2};


    Host(std::shared_ptr<FSUnaryFileSystem> fileSystem, std::shared_ptr<FSResource> resource, CommandLine commandLine);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /// Throws HostError after undoing what it did.
    void start();

    /// Serves until unmounted or stopped, then tears down. Returns false when
    /// a step of the teardown failed (each failure is printed).
    bool serve();

    /// Makes serve() return. Safe from any thread and from a signal handler.
    void stop();

    /// The descriptor whose readability stop() signals (for a signal handler).
    int stopDescriptor() const { return stopDescriptor_; }

    /// The session serving the kernel, between start() and the end of serve().
    KernelSession* session() { return session_.get(); }

private:
    // Answers the kernel until its session ends or stop() is called.
    void serveKernel();
    // Undoes every stage reached, newest first; false when a step failed.
    bool tearDown();

    const std::shared_ptr<FSUnaryFileSystem> fileSystem_;
    const std::shared_ptr<FSResource> resource_;
    const CommandLine commandLine_;
    const int stopDescriptor_;

    std::shared_ptr<FSVolume> volume_;
    std::shared_ptr<FSItem> root_;
    bool loaded_ = false;
    bool mounted_ = false;
    bool activated_ = false;
    std::unique_ptr<KernelSession> session_;
    fuse_session* fuse_ = nullptr;
    bool kernelMounted_ = false;
};

/// The text of `error` for a person: the errno's text for the POSIX domain.
std::string describe(const std::exception_ptr& error);

}  // namespace FSKit::Host
