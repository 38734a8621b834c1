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

std::optional<AdmittedPeer> admitPeer(const Requirement& requirement, int socket, pid_t sender, Refusal* refusal) {
    const auto refuse = [refusal](Refusal why) -> std::optional<AdmittedPeer> {
        if (refusal) {
            *refusal = why;
        }
        return std::nullopt;
    };
    auto process = PeerProcess::ofSocket(socket);
    if (!process) {
        return refuse(Refusal::noProcess);
    }
    if (sender <= 0 || sender != process->pid()) {
        return refuse(Refusal::otherSender);
    }
    if (!sharesOurPidNamespace(*process)) {
        return refuse(Refusal::otherPidNamespace);
    }
    // What only a tracer or an exec can change is read once per process
    // while the process watch can tell (ProcessWatch.h).
    ProcessWatch::Look look = ProcessWatch::look(*process);
    std::optional<Identity> identity = look.identity;
    if (!identity) {
        const Descriptor executable = process->open("exe");
        if (executable.get() < 0) {
            return refuse(Refusal::noExecutable);
        }
        identity = Identity::ofExecutable(executable.get());
        // Only an identity that could pass an anchor clause is kept: a read
        // that failed must not stand for the process until it executes again.
        if (identity->isSigned() && identity->anchorTrusted) {
            look.identity = identity;
        }
    }
    const bool satisfied = requirement.isSatisfied(*identity);
    const bool anchored = satisfied && runsOnlyAnchoredCode(*process, look);
    ProcessWatch::remember(look);
    if (!satisfied) {
        return refuse(Refusal::requirement);
    }
    if (!anchored) {
        return refuse(Refusal::unanchoredCode);
    }
    // Everything above was read while the recorded process held its pid.
    if (!process->isAlive()) {
        return refuse(Refusal::exited);
    }
    const pid_t pid = process->pid();
    return AdmittedPeer(pid, std::move(*process).pidfd());
}

}  // namespace CodeSigning
