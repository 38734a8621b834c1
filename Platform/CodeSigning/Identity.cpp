#include "Platform/CodeSigning/Identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>

#include "Platform/CodeSigning/ExecutableSections.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace CodeSigning {

namespace {

// -1 means "none": uid_t is unsigned and (uid_t)-1 is never a real owner.
std::atomic<uid_t> trustedOwnerSetting{static_cast<uid_t>(-1)};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool isIdentityCharacter(char c) {
    return c > ' ' && c < 0x7f;
}

// The identity section holds two lines: the team identifier, then the signing
// identifier; each non-empty printable ASCII without spaces.
void parseIdentity(std::string_view text, Identity& identity) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
        return;
    }
    const std::string_view team = text.substr(0, newline);
    const std::string_view signing = text.substr(newline + 1);
    for (std::string_view part : {team, signing}) {
        if (part.empty()) {
            return;
        }
        for (char c : part) {
            if (!isIdentityCharacter(c)) {
                return;
            }
        }
    }
    identity.teamIdentifier = team;
    identity.signingIdentifier = signing;
}

bool processIsAlive(int pidfd) {
    // Signal 0 only checks: ESRCH means the process has exited, anything else
    // (EPERM for another user's process) means it still holds its pid.
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno != ESRCH;
}

}  // namespace

void setTrustedOwner(std::optional<uid_t> owner) {
    trustedOwnerSetting.store(owner ? *owner : static_cast<uid_t>(-1));
}

std::optional<uid_t> trustedOwner() {
    const uid_t owner = trustedOwnerSetting.load();
    if (owner == static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return owner;
}

Identity Identity::ofExecutable(int fd) {
    Identity identity;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return identity;
    }
    if (auto bytes = readSection(fd, identitySection, 1024)) {
        parseIdentity(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), identity);
    }
    const auto owner = trustedOwner();
    const bool ownedByTrusted = status.st_uid == 0 || (owner && status.st_uid == *owner);
    identity.anchorTrusted = identity.isSigned() && ownedByTrusted && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return identity;
}

Identity Identity::current() {
    Descriptor executable(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (executable.get() < 0) {
        return {};
    }
    return ofExecutable(executable.get());
}

std::optional<Identity> Identity::ofPeer(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.pid <= 0) {
        return std::nullopt;
    }

    // The pidfd names the very process that made the connection. Where the
    // kernel cannot give one, open one by pid: that can only race with the
    // peer exiting and its pid being reused, and the check below still
    // requires the process to be alive after its executable was opened.
    int pidfdValue = -1;
    length = sizeof pidfdValue;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfdValue, &length) != 0 || length != sizeof pidfdValue) {
        if (errno != ENOPROTOOPT && errno != EINVAL) {
            return std::nullopt;
        }
        pidfdValue = static_cast<int>(syscall(SYS_pidfd_open, credentials.pid, 0));
    }
    Descriptor pidfd(pidfdValue);
    if (pidfd.get() < 0) {
        return std::nullopt;
    }

    const std::string exePath = "/proc/" + std::to_string(credentials.pid) + "/exe";
    Descriptor executable(open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (executable.get() < 0) {
        return std::nullopt;
    }
    // While the pidfd's process is alive nobody else can hold its pid, so the
    // executable opened above belongs to the process the socket recorded.
    if (!processIsAlive(pidfd.get())) {
        return std::nullopt;
    }
    return ofExecutable(executable.get());
}

}  // namespace CodeSigning
