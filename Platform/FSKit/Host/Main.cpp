// The host program's entry: the command line, the device, the signals that
// end the mount, and the notice to a waiting mount helper.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Platform/FSKit/Host/Host.h"
#include "Platform/FSKit/Host/MountOptions.h"
#include "Platform/FSKit/UnaryFileSystemExtension.h"

namespace FSKit {

namespace {

// The running host's stop descriptor, for the signal handler.
std::atomic<int> stopDescriptor{-1};

void stopOnSignal(int) {
    const int saved = errno;
    const int descriptor = stopDescriptor.load();
    if (descriptor >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(descriptor, &one, sizeof one);
    }
    errno = saved;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = stopOnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A reader of our standard error that went away must not end the volume.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// The descriptor a mount helper waits on (VORNEX_MOUNT_READY_FD), taken out
// of the environment so that no child inherits the promise; -1 when none.
int takeReadyDescriptor() {
    const char* text = std::getenv(Host::readyDescriptorVariable);
    if (text == nullptr) {
        return -1;
    }
    int descriptor = -1;
    const std::string_view value(text);
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), descriptor);
    ::unsetenv(Host::readyDescriptorVariable);
    if (error != std::errc() || end != value.data() + value.size() || descriptor < 3 ||
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        return -1;
    }
    return descriptor;
}

}  // namespace

int runUnaryFileSystemExtension(std::shared_ptr<FSUnaryFileSystem> fileSystem, int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "vornex";
    const int ready = takeReadyDescriptor();
    auto parsed = Host::parseCommandLine(argc, argv);
    if (!parsed.commandLine) {
        std::fprintf(stderr, "%s: %s\n%s\n", program, parsed.error.c_str(), Host::usage(program).c_str());
        return 2;
    }
    const Host::CommandLine& line = *parsed.commandLine;

    std::shared_ptr<FSBlockDeviceResource> device;
    try {
        device = FSBlockDeviceResource::open(line.device);
    } catch (...) {
        std::fprintf(stderr, "%s: cannot open the device %s: %s\n", program, line.device.c_str(),
                     Host::describe(std::current_exception()).c_str());
        return 1;
    }

    try {
        Host::Host host(std::move(fileSystem), device, line);
        stopDescriptor.store(host.stopDescriptor());
        installSignalHandlers();
        host.start();
        if (ready >= 0) {
            const char mounted = '1';
            [[maybe_unused]] const auto written = ::write(ready, &mounted, 1);
            ::close(ready);
        }
        const bool clean = host.serve();
        stopDescriptor.store(-1);
        return clean ? 0 : 1;
    } catch (const Host::HostError& error) {
        stopDescriptor.store(-1);
        std::fprintf(stderr, "%s: %s\n", program, error.what());
        return 1;
    }
}

}  // namespace FSKit
