#pragma once
// The code identity of a program: the team identifier and signing identifier
// that the build embeds into its executable, and whether the executable is
// anchored (owned by root, or by the one trusted owner set for tests, and
// writable by nobody else).
//
// A peer's identity is always read from the executable of the process that the
// kernel recorded on the socket (SO_PEERPIDFD where the kernel offers it,
// SO_PEERCRED otherwise), never from anything the peer sends and never from the
// environment. Every failure to read it yields no identity: callers fail
// closed.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace CodeSigning {

struct Identity {
    std::string teamIdentifier;
    std::string signingIdentifier;
    /// The executable file is owned by root (or the trusted owner) and
    /// writable by nobody else.
    bool anchorTrusted = false;

    /// An identity was embedded at build time. An unsigned program meets no
    /// clause of any requirement.
    bool isSigned() const { return !teamIdentifier.empty() && !signingIdentifier.empty(); }

    /// The identity of the executable open on `fd`.
    static Identity ofExecutable(int fd);

    /// The identity of this process's own executable.
    static Identity current();

    /// The identity of the process at the other end of the connected AF_UNIX
    /// socket `socket`, as the kernel recorded it when the connection was made.
    /// Nothing when the process is gone or its executable cannot be read.
    static std::optional<Identity> ofPeer(int socket);
};

/// A process-wide setting: one more owner (besides root) whose executables
/// count as anchored. Meant for developers who build and run tests without
/// root; programs of the system never set it.
void setTrustedOwner(std::optional<uid_t> owner);
std::optional<uid_t> trustedOwner();

/// A regular file owned by root (or the trusted owner) and writable by nobody
/// else: what an anchored executable, and every file a peer maps as code,
/// must be.
bool isAnchoredFile(const struct stat& status);

}  // namespace CodeSigning
