/*
 * Takes the ids and pid from SO_PEERCRED, without which there is no result, then the groups from
 * SO_PEERGROUPS, whose failure only leaves that list empty; membership is answered from this copy.
 */
#include "Platform/CodeSigning/PeerCredentials.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace CodeSigning {

bool PeerCredentials::isMemberOf(gid_t group) const {
    // -1 is also the unset effectiveGroupID, so without this test default credentials would match
    // it.
    return group != static_cast<gid_t>(-1) &&
           (group == effectiveGroupID || std::find(supplementaryGroupIDs.begin(), supplementaryGroupIDs.end(),
                                                   group) != supplementaryGroupIDs.end());
}

std::optional<PeerCredentials> PeerCredentials::ofSocket(int socket) {
    struct ucred recorded {};
    socklen_t length = sizeof recorded;
    // The call can succeed with no peer recorded, leaving pid 0.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &recorded, &length) != 0 || length != sizeof recorded ||
        recorded.pid <= 0) {
        return std::nullopt;
    }
    PeerCredentials credentials;
    credentials.effectiveUserID = recorded.uid;
    credentials.effectiveGroupID = recorded.gid;
    credentials.processID = recorded.pid;
    // The kernel says how much room the groups need when given too little;
    // a kernel without SO_PEERGROUPS leaves them empty, which admits nobody
    // by group.
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 4; ++attempt) {
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            // Drops the unused zeroed slots, which would otherwise read as membership of group 0:
            // 12 bytes returned keep 3 of 16.
            groups.resize(length / sizeof(gid_t));
            credentials.supplementaryGroupIDs = std::move(groups);
            break;
        }
        if (errno != ERANGE) {
            break;
        }
        // For 40 groups the kernel reports 160 bytes, so the next attempt has room for 41.
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return credentials;
}

}  // namespace CodeSigning
