#include "Platform/CodeSigning/Admission.h"

#include "Platform/CodeSigning/Identity.h"
#include "Platform/CodeSigning/PeerProcess.h"
#include "Platform/CodeSigning/ProcessIntegrity.h"
#include "Platform/CodeSigning/SocketHolders.h"

namespace CodeSigning {

bool admitsPeer(const Requirement& requirement, int socket) {
    const auto process = PeerProcess::ofSocket(socket);
    if (!process) {
        return false;
    }
    const Descriptor executable = process->open("exe");
    if (executable.get() < 0 || !requirement.isSatisfied(Identity::ofExecutable(executable.get())) ||
        !runsOnlyAnchoredCode(*process)) {
        return false;
    }
    const auto peerSocket = peerSocketInode(socket);
    if (!peerSocket || !isHeldOnlyBy(*peerSocket, process->pid())) {
        return false;
    }
    // Everything above was read while the recorded process held its pid.
    return process->isAlive();
}

}  // namespace CodeSigning
