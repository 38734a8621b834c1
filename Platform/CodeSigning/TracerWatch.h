#pragma once
// Which peer processes are known to have no tracer, without reading the
// status of every thread of them again.
//
// Whether a process is traced is a property of each of its threads, read from
// each thread's status: for a client with dozens of worker threads that was
// most of what admitting one of its connections cost. The kernel reports
// every tracer that attaches to any thread, as it attaches, on the process
// events connector; a process whose every thread was found untraced stays
// untraced until such a report names it. So once a look at every thread
// found none traced, a later admission of the same process asks only whether
// a report came in since, draining the reports first: a tracer that attached
// before the peer's message was sent (the only one an admission can see) was
// reported before it, since the kernel reports while attaching.
//
// Why that is sound. A thread becomes traced by another process only through
// an attach (PTRACE_ATTACH, PTRACE_SEIZE), which is reported; a new thread or
// child is traced from birth only when the thread that makes it is; exec
// keeps whatever tracer there is. A record names the process by its pidfd's
// inode, which the kernel's pid file system gives each process for good (a
// later process with the same pid has another), so it never stands for
// another process and needs no descriptor of its own. What is not reported is a
// thread asking its own parent to trace it (PTRACE_TRACEME): only code
// running inside the process does that, and code inside the process that is
// not its own is beyond any look from outside (it can rewrite the program in
// memory and leave no trace in its maps); an admission still checks the
// maps, environment and executable every time. Lost reports (a full receive
// queue) forget every record. Where the connector does not report tracers
// to this process (no CAP_NET_ADMIN, another network or pid namespace, a
// kernel that cannot filter the reports, or pidfds without inodes of their
// own), which is tried once by attaching to a child of its own, nothing is
// remembered and every look reads every thread.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "Platform/CodeSigning/PeerProcess.h"

namespace CodeSigning {

class TracerWatch {
public:
    /// The watch of this process; nothing when the kernel does not report
    /// tracers to it (tried on first use).
    static TracerWatch* shared();

    /// Where the reports stand: taken before looking at a process's threads.
    using Mark = std::uint64_t;

    /// True when every thread of `process` was found untraced and no tracer
    /// has attached to any since. Otherwise false, and `mark` is set to the
    /// reports' standing for a look at the threads that follows.
    bool untraced(const PeerProcess& process, Mark& mark);

    /// Records that a look which began at `mark` found every thread of
    /// `process` untraced; ignored when a tracer attached anywhere (or
    /// reports were lost) since `mark`.
    void foundUntraced(const PeerProcess& process, Mark mark);

    TracerWatch(const TracerWatch&) = delete;
    TracerWatch& operator=(const TracerWatch&) = delete;

private:
    explicit TracerWatch(Descriptor socket) : socket_(std::move(socket)) {}
    static TracerWatch* start();
    // Reads every report queued; with `mutex_` held.
    void drain();
    void forgetAll();

    Descriptor socket_;
    std::mutex mutex_;
    Mark attaches_ = 0;                // attaches (or losses) seen so far
    std::map<pid_t, ino_t> untraced_;  // pid -> its pidfd's inode
};

}  // namespace CodeSigning
