#include "Platform/CodeSigning/Admission.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/CodeSigning/Identity.h"
#include "Platform/CodeSigning/ProcessIntegrity.h"
#include "Platform/CodeSigning/ProcessWatch.h"

namespace CodeSigning {

namespace {

// Whether `process` lives in this process's pid namespace. The namespace is
// not cached: a listener may itself move (unshare, setns) between peers.
bool sharesOurPidNamespace(const PeerProcess& process) {
    struct stat ours {};
    struct stat theirs {};
    return stat("/proc/self/ns/pid", &ours) == 0 && fstatat(process.directory(), "ns/pid", &theirs, 0) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

}  // namespace

bool AdmittedPeer::sent(pid_t sender) const {
    return sender == pid_ && PeerProcess::isAlive(pidfd_.get());
}

std::optional<AdmittedPeer> admitPeer(const Requirement& requirement, int socket, pid_t sender) {
    auto process = PeerProcess::ofSocket(socket);
    if (!process || sender <= 0 || sender != process->pid() || !sharesOurPidNamespace(*process)) {
        return std::nullopt;
    }
    // What only a tracer or an exec can change is read once per process
    // while the process watch can tell (ProcessWatch.h).
    ProcessWatch::Look look = ProcessWatch::look(*process);
    std::optional<Identity> identity = look.identity;
    if (!identity) {
        const Descriptor executable = process->open("exe");
        if (executable.get() < 0) {
            return std::nullopt;
        }
        identity = Identity::ofExecutable(executable.get());
        // Only an identity that could pass an anchor clause is kept: a read
        // that failed must not stand for the process until it executes again.
        if (identity->isSigned() && identity->anchorTrusted) {
            look.identity = identity;
        }
    }
    const bool admitted = requirement.isSatisfied(*identity) && runsOnlyAnchoredCode(*process, look);
    ProcessWatch::remember(look);
    // Everything above was read while the recorded process held its pid.
    if (!admitted || !process->isAlive()) {
        return std::nullopt;
    }
    const pid_t pid = process->pid();
    return AdmittedPeer(pid, std::move(*process).pidfd());
}

}  // namespace CodeSigning
