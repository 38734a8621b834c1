#include "Platform/FSKit/Host/Host.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchSourceRead.h"
#include "Platform/FSKit/Host/KernelSession.h"

namespace FSKit::Host {

namespace {

// Calls the entry point `call` with a handler for `operation` and waits for
// its answer. Only the host's own control thread waits like this, never a
// thread that reads the kernel.
template <class T, class Call>
typename ReplyHandler<T>::Outcome waitFor(const char* operation, Call call) {
    using Outcome = typename ReplyHandler<T>::Outcome;
    std::promise<Outcome> promise;
    auto answer = promise.get_future();
    call(ReplyHandler<T>(operation, [&promise](Outcome outcome) { promise.set_value(std::move(outcome)); }));
    return answer.get();
}

template <class Outcome>
std::string failureText(const Outcome& outcome) {
    return describe(std::make_exception_ptr(*outcome.failureValue()));
}

}  // namespace

std::string describe(const std::exception_ptr& error) {
    const Error bridged = Error::bridging(error);
    if (bridged.domain() == Error::posixDomain) {
        return std::strerror(bridged.code());
    }
    return bridged.what();
}

Host::Host(std::shared_ptr<FSUnaryFileSystem> fileSystem, std::shared_ptr<FSResource> resource,
           CommandLine commandLine)
    : fileSystem_(std::move(fileSystem)),
      resource_(std::move(resource)),
      commandLine_(std::move(commandLine)),
      stopDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stopDescriptor_ < 0) {
        throw HostError(std::string("cannot make an event descriptor: ") + std::strerror(errno));
    }
}

Host::~Host() {
    tearDown();
    ::close(stopDescriptor_);
}

void Host::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopDescriptor_, &one, sizeof one);
}

void Host::start() {
    const std::string& device = commandLine_.device;
    const FSTaskOptions options{commandLine_.options.words};
    fileSystem_->didFinishLoading();

    const auto probed = waitFor<FSProbeResult>(
        "probeResource", [&](auto reply) { fileSystem_->probeResource(resource_, std::move(reply)); });
    if (!probed.isSuccess()) {
        throw HostError("cannot probe " + device + ": " + failureText(probed));
    }
    if (probed.successValue()->result() != FSProbeResult::Result::usable) {
        throw HostError("the file system cannot use " + device);
    }

    auto loaded = waitFor<std::shared_ptr<FSVolume>>(
        "loadResource", [&](auto reply) { fileSystem_->loadResource(resource_, options, std::move(reply)); });
    if (!loaded.isSuccess()) {
        throw HostError("cannot load " + device + ": " + failureText(loaded));
    }
    volume_ = std::move(loaded).get();
    loaded_ = true;
    if (!volume_) {
        tearDown();
        throw HostError("loading " + device + " gave no volume");
    }

    const auto mounted =
        waitFor<void>("mount", [&](auto reply) { volume_->mount(options, std::move(reply)); });
    if (!mounted.isSuccess()) {
        const std::string text = failureText(mounted);
        tearDown();
        throw HostError("cannot mount the volume of " + device + ": " + text);
    }
    mounted_ = true;

    auto activated = waitFor<std::shared_ptr<FSItem>>(
        "activate", [&](auto reply) { volume_->activate(options, std::move(reply)); });
    if (!activated.isSuccess() || !*activated.successValue()) {
        const std::string text = activated.isSuccess() ? "no root item" : failureText(activated);
        tearDown();
        throw HostError("cannot activate the volume of " + device + ": " + text);
    }
    root_ = std::move(activated).get();
    activated_ = true;

    session_ = std::make_unique<KernelSession>(volume_, root_, commandLine_.options);
    const std::string kernelOptions = commandLine_.options.kernelOptions(device);
    const char* arguments[] = {"vornex", "-o", kernelOptions.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    fuse_ = fuse_session_new(&args, &KernelSession::operations, sizeof KernelSession::operations, session_.get());
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        tearDown();
        throw HostError("cannot make a FUSE session for " + device);
    }
    if (fuse_session_mount(fuse_, commandLine_.mountPoint.c_str()) != 0) {
        tearDown();
        throw HostError("cannot mount " + device + " on " + commandLine_.mountPoint);
    }
    kernelMounted_ = true;
}

bool Host::serve() {
    if (fuse_ != nullptr) {
        serveKernel();
    }
    return tearDown();
}

// The kernel's requests are read by the process's epoll thread, the one that
// reads the FUSE process's replies: a request's way through this process then
// wakes one thread, not two, and the thread's short poll after each event
// (see SpinPolicy.h) catches the kernel's next request as well as the reply.
// The handler reads one request and starts its operation, which never waits
// (it sends to the FUSE process and returns); the kernel's descriptor is
// non-blocking, so that a request the kernel withdrew between the readiness
// report and the read (an interrupted call) cannot put the thread to sleep.
void Host::serveKernel() {
    const int kernel = fuse_session_fd(fuse_);
    const int flags = ::fcntl(kernel, F_GETFL);
    const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flags < 0 || ::fcntl(kernel, F_SETFL, flags | O_NONBLOCK) != 0 || ended < 0) {
        std::fprintf(stderr, "vornex: cannot wait for the kernel: %s\n", std::strerror(errno));
        if (ended >= 0) {
            ::close(ended);
        }
        return;
    }
    auto reader = Dispatch::DispatchSourceRead::create(kernel, Dispatch::DispatchQueue::create("com.orvane.vornex.host.kernel"),
                                                       Dispatch::DispatchSourceRead::Delivery::immediateWhenIdle);
    // Only the handler uses the buffer, one event at a time, until the
    // cancel handler frees it.
    auto buffer = std::make_shared<fuse_buf>();
    reader->setEventHandler([fuse = fuse_, buffer, ended, weakReader = std::weak_ptr(reader)] {
        int received;
        do {
            received = fuse_session_receive_buf(fuse, buffer.get());
        } while (received == -EINTR);
        if (received == -EAGAIN) {
            return;
        }
        if (received > 0) {
            fuse_session_process_buf(fuse, buffer.get());
            if (fuse_session_exited(fuse) == 0) {
                return;
            }
        }
        // 0: the file system was unmounted; below 0, the kernel's descriptor
        // failed. Either way the session is over: no further events.
        if (received < 0) {
            std::fprintf(stderr, "vornex: reading the kernel's request failed: %s\n", std::strerror(-received));
        }
        if (auto self = weakReader.lock()) {
            self->suspend();
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(ended, &one, sizeof one);
    });
    std::promise<void> cancelled;
    reader->setCancelHandler([buffer, &cancelled] {
        std::free(buffer->mem);
        buffer->mem = nullptr;
        cancelled.set_value();
    });
    reader->activate();
    pollfd descriptors[2] = {{ended, POLLIN, 0}, {stopDescriptor_, POLLIN, 0}};
    while (::poll(descriptors, 2, -1) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "vornex: waiting for the kernel failed: %s\n", std::strerror(errno));
            break;
        }
    }
    // No handler runs once the cancel handler has: the session is the
    // teardown's alone from here on.
    reader->cancel();
    cancelled.get_future().wait();
    ::close(ended);
}

bool Host::tearDown() {
    bool succeeded = true;
    auto report = [&](const char* step, const auto& outcome) {
        if (!outcome.isSuccess()) {
            std::fprintf(stderr, "vornex: %s of %s failed: %s\n", step, commandLine_.device.c_str(),
                         failureText(outcome).c_str());
            succeeded = false;
        }
    };
    // The volume's unmount and deactivation, once.
    auto endVolume = [&](FSDeactivateOptions options) {
        if (mounted_) {
            mounted_ = false;
            report("unmounting the volume",
                   waitFor<void>("unmount", [&](auto reply) { volume_->unmount(std::move(reply)); }));
        }
        if (activated_) {
            activated_ = false;
            root_.reset();
            report("deactivating the volume", waitFor<void>("deactivate", [&](auto reply) {
                       volume_->deactivate(options, std::move(reply));
                   }));
        }
    };
    if (session_) {
        // Every request the loop started is answered before the kernel's
        // descriptor closes (a reply to a closed descriptor could reach a
        // descriptor opened since under the same number). A FUSE process
        // that stopped answering, or reading its socket, would hold its
        // requests for ever: after `unansweredGrace` the volume is
        // deactivated at once, without asking that process, which fails
        // every request still waiting for it.
        if (!session_->waitUntilIdle(unansweredGrace)) {
            std::fprintf(stderr, "vornex: requests to the file system of %s still unanswered after %lld s; "
                                 "deactivating the volume without it\n",
                         commandLine_.device.c_str(),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(unansweredGrace).count()));
            endVolume(FSDeactivateOptions::force);
            session_->waitUntilIdle();
        }
        if (fuse_ != nullptr) {
            if (kernelMounted_) {
                fuse_session_unmount(fuse_);
                kernelMounted_ = false;
            }
        }
        if (activated_) {
            session_->reclaimAll();
        }
        if (fuse_ != nullptr) {
            fuse_session_destroy(fuse_);
            fuse_ = nullptr;
        }
        session_.reset();
    }
    endVolume(FSDeactivateOptions());
    if (loaded_) {
        loaded_ = false;
        volume_.reset();
        report("unloading", waitFor<void>("unloadResource", [&](auto reply) {
                   fileSystem_->unloadResource(resource_, FSTaskOptions{commandLine_.options.words}, std::move(reply));
               }));
    }
    return succeeded;
}

}  // namespace FSKit::Host
