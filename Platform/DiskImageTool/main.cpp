// vornex-hdiutil: the disk-image tool that the device daemon runs as a child
// process (see Commands.h for its command lines). Exit status 0 on success;
// on failure, a message on standard error and status 1.

#include "Platform/DiskImageTool/Commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// A root program started with a standard descriptor closed would hand that
// number to the next file it opens, and then print into it (an image file,
// say). Give each missing one to /dev/null first.
bool openStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!openStandardDescriptors()) {
        return EXIT_FAILURE;
    }
    // A reader that goes away must surface as a write error, so that attach
    // can undo what it did rather than die with the device half reported.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        DiskImageTool::run(arguments, stdout);
        return EXIT_SUCCESS;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vornex-hdiutil: %s\n", failure.what());
        return EXIT_FAILURE;
    }
}
