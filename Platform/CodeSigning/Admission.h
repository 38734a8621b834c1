#pragma once
// Admitting a peer under a code-signing requirement.
//
// On Linux the identity embedded in a program file says little about a
// process that its user controls, so a peer is admitted only when all of
// these hold, checked once its first message has arrived:
// - the message was sent by the process the kernel recorded on the socket
//   (the one that connected, or made the socket pair), as the kernel's own
//   credentials on the message say;
// - that process lives in the listener's pid namespace;
// - its executable meets the requirement;
// - it runs only anchored code: it is not traced, its environment holds no
//   dynamic-loader injection, and every executable mapping is a file owned by
//   root that nobody else can write (ProcessIntegrity.h).
// From then on every message on the connection must come from that same
// process while it lives: a process that connected and then handed its
// socket to, or kept it beside, an admitted program is not that program, and
// whatever it sends is refused, whenever it sends it.
// Anything that cannot be established refuses the peer. What only a tracer
// attaching or an exec can change (whether a thread is traced, the
// executable's identity, the environment's loader variables) is read once
// per process where the kernel reports those events to the listener
// (ProcessWatch.h); the executable mappings are read at every admission.
//
// Why the sender's credentials are a sound test. On an AF_UNIX socket that
// passes credentials, the kernel stamps every message with the thread group
// of the process that sent it, at the moment it sent it; a sender may name
// another process only with CAP_SYS_ADMIN over the user namespace owning its
// own pid namespace, and only among the processes that namespace shows. An
// unprivileged user can own a pid namespace of their own, but a process of
// the listener's namespace is not visible in it, hence the namespace check.
// The admitted process is pinned by a pidfd: once it is gone, nothing sent
// on the connection is accepted, so a later process that gets its pid number
// back (a keeper forking until a child has it) cannot pass for it. A process
// that connected, forked a keeper, then executed an admitted program: the
// keeper's messages carry the keeper's pid and are refused; the program's own
// are its own.
//
// What remains: the checks of the code are a snapshot at the first message. A
// process of the peer's own user that may trace it (as the system's ptrace
// policy allows) can take over the admitted process afterwards, or write to
// its memory through /proc; a process that holds the socket beside the
// admitted one (given it before the admitted program started) cannot be
// heard, but can read what is sent to the admitted process, racing it; and a
// program that meets the requirement but does what its arguments or files
// tell it serves whoever starts it. The listener itself must be able to read
// the peer's /proc entries (it runs as root), or it admits nobody.

#include <sys/types.h>

#include <optional>

#include "Platform/CodeSigning/PeerProcess.h"
#include "Platform/CodeSigning/Requirement.h"

namespace CodeSigning {

/// Which check refused a peer, for the listener's log: the first that failed.
enum class Refusal {
    noProcess,         // the socket names no process, or it could not be opened
    otherSender,       // the message's credentials name another process, or none
    otherPidNamespace, // the process lives in another pid namespace
    noExecutable,      // its executable could not be opened
    requirement,       // its executable does not meet the requirement
    unanchoredCode,    // traced, a loader variable, or an unanchored mapping
    exited,            // it ended while it was looked at
};

/// The process admitted on a connection.
class AdmittedPeer {
public:
    pid_t pid() const { return pid_; }
    /// True when a message the kernel says `sender` sent comes from the
    /// admitted process: the same pid, and that process has not exited (so
    /// nobody else can hold its pid).
    bool sent(pid_t sender) const;

private:
    friend std::optional<AdmittedPeer> admitPeer(const Requirement&, int, pid_t, Refusal*);
    AdmittedPeer(pid_t pid, Descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_;
    Descriptor pidfd_;
};

/// The peer of the connected AF_UNIX socket `socket`, admitted under
/// `requirement` now, when its first message was sent by `sender` (the pid of
/// the message's credentials; 0 when it carried none); nothing when refused,
/// and then `refusal` (when given) says which check refused it.
std::optional<AdmittedPeer> admitPeer(const Requirement& requirement, int socket, pid_t sender,
                                      Refusal* refusal = nullptr);

}  // namespace CodeSigning
