#pragma once
// The credentials that the kernel recorded on a connected AF_UNIX socket for
// the process at its other end, at the moment that process connected (or made
// the socket pair): its effective user and group ids, its process id and its
// supplementary groups. They are read from the socket, never looked up later
// by process id: a peer that changes its ids after connecting, or exits and
// has its pid reused, cannot change what they say.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace CodeSigning {

struct PeerCredentials {
    /// -1 (no user) until known.
    uid_t effectiveUserID = static_cast<uid_t>(-1);
    /// -1 (no group) until known.
    gid_t effectiveGroupID = static_cast<gid_t>(-1);
    /// 0 until known.
    pid_t processID = 0;
    /// Empty when the kernel does not record them.
    std::vector<gid_t> supplementaryGroupIDs;

    /// True when `group` is the effective group or one of the supplementary
    /// groups.
    bool isMemberOf(gid_t group) const;

    /// The credentials recorded on `socket`; nothing when the kernel gives
    /// none (not a connected AF_UNIX socket).
    static std::optional<PeerCredentials> ofSocket(int socket);
};

}  // namespace CodeSigning
