#include "Platform/CodeSigning/PeerProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace CodeSigning {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<PeerProcess> PeerProcess::ofSocket(int socket) {
    // Only the pid is wanted: the groups that PeerCredentials also asks for
    // would cost every admission one more call.
    struct ucred credentials {};
    socklen_t recorded = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &recorded) != 0 || recorded != sizeof credentials ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || length != sizeof pidfd) {
        if (errno != ENOPROTOOPT && errno != EINVAL) {
            return std::nullopt;
        }
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, credentials.pid, 0));
    }
    Descriptor pinned(pidfd);
    if (pinned.get() < 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(credentials.pid);
    Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return std::nullopt;
    }
    PeerProcess process(credentials.pid, std::move(pinned), std::move(directory));
    // The directory was opened while the pinned process held the pid, so it
    // is that process's.
    if (!process.isAlive()) {
        return std::nullopt;
    }
    return process;
}

Descriptor PeerProcess::open(const char* name) const {
    return Descriptor(openat(directory_.get(), name, O_RDONLY | O_CLOEXEC));
}

std::optional<std::string> PeerProcess::read(const char* name, std::size_t limit) const {
    const Descriptor file = open(name);
    if (file.get() < 0) {
        return std::nullopt;
    }
    return readAll(file.get(), limit);
}

bool PeerProcess::isAlive(int pidfd) {
    // Signal 0 only checks: ESRCH means the process has exited, anything else
    // (EPERM for another user's process) means it still holds its pid.
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno != ESRCH;
}

std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(count) > limit) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace CodeSigning
