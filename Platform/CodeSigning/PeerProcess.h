#pragma once
// The process the kernel recorded on a connected AF_UNIX socket, held so that
// what is read about it from /proc is known to be about that very process: a
// pidfd pins its identity (SO_PEERPIDFD where the kernel offers it, otherwise
// opened by pid, which can only race with the peer exiting), and every file
// is opened through one descriptor of its /proc directory. Whatever was read
// counts only if `isAlive()` still holds afterwards: while the pidfd's
// process lives, nobody else can hold its pid.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace CodeSigning {

/// An owned descriptor, closed on destruction.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }

private:
    int fd_;
};

class PeerProcess {
public:
    /// The peer of `socket`; nothing when the socket records none or the
    /// process is gone.
    static std::optional<PeerProcess> ofSocket(int socket);

    pid_t pid() const { return pid_; }
    /// Its /proc directory.
    int directory() const { return directory_.get(); }
    /// Opens `name` inside its /proc directory read-only; -1 on failure.
    Descriptor open(const char* name) const;
    /// The whole of the /proc file `name`, up to `limit` bytes; nothing when
    /// it cannot be read or is longer.
    std::optional<std::string> read(const char* name, std::size_t limit) const;
    /// True while the recorded process has not exited.
    bool isAlive() const { return isAlive(pidfd_.get()); }
    /// True while the process of the pidfd `pidfd` has not exited.
    static bool isAlive(int pidfd);
    /// Its pidfd, still its own.
    int pidfdDescriptor() const { return pidfd_.get(); }
    /// Its pidfd, taken out of it: what outlives the reading of its files.
    Descriptor pidfd() && { return std::move(pidfd_); }

private:
    PeerProcess(pid_t pid, Descriptor pidfd, Descriptor directory)
        : pid_(pid), pidfd_(std::move(pidfd)), directory_(std::move(directory)) {}

    pid_t pid_;
    Descriptor pidfd_;
    Descriptor directory_;
};

/// The whole of the file open on `fd`, up to `limit` bytes; nothing when it
/// cannot be read or is longer.
std::optional<std::string> readAll(int fd, std::size_t limit);

}  // namespace CodeSigning
