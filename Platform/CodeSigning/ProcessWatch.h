#pragma once
// What earlier admissions found about a peer process that only a tracer
// attaching, or the process executing a program, can change: so that the
// next admission of the same process need not read it again.
//
// Whether a process is traced is a property of each of its threads, read
// from each thread's status: for a client with dozens of worker threads that
// is most of what admitting one of its connections costs. Its executable's
// identity and its environment's loader variables are read from files that
// change only when it executes a program. The kernel reports every tracer
// that attaches to any thread, and every exec, as it happens, on the process
// events connector. So once an admission found every thread untraced (or the
// executable's identity, or no loader variable), a later admission of the
// same process asks only whether a report named it since, draining the
// reports first: a tracer that attached, or an exec that happened, before
// the peer's message was sent (the only ones an admission can see) was
// reported before it, since the kernel reports while attaching and before
// the new program runs.
//
// Why that is sound.
// - Tracers. A thread becomes traced by another process only through an
//   attach (PTRACE_ATTACH, PTRACE_SEIZE), which is reported; a new thread or
//   child is traced from birth only when the thread that makes it is; exec
//   keeps whatever tracer there is. What is not reported is a thread asking
//   its own parent to trace it (PTRACE_TRACEME): only code running inside the
//   process does that, and code inside the process that is not its own is
//   beyond any look from outside (it can rewrite the program in memory and
//   leave no trace in its maps).
// - The executable. /proc/PID/exe names the file the process last executed;
//   besides exec only the process itself can point it elsewhere (prctl with
//   PR_SET_MM, again code inside it). The identity read from that file is
//   the file's own, which only root can change (it is anchored, or it is not
//   admitted); and whether it is still anchored is looked at again by every
//   admission anyway, as the executable is one of the process's executable
//   mappings.
// - The environment. /proc/PID/environ shows the strings the process was
//   started with, in its own memory; the loader acted on them when the
//   program started, and nothing that changes them later (only the process
//   itself, or whoever may trace it and so write its memory, which no check
//   from outside can rule out) makes the loader load anything then. A fresh
//   read at every admission would tell no more.
// - What stays read at every admission: the executable mappings (dlopen may
//   add one at any moment), the namespace, the sender.
// A record names the process by its pidfd's inode, which the kernel's pid
// file system gives each process for good (a later process with the same pid
// has another), so it never stands for another process and needs no
// descriptor of its own. A look records what it found only when no report
// named the process (and none was lost) between the look's start and its
// end. Lost reports (a full receive queue) forget every record.
//
// Where the connector does not report to this process (no CAP_NET_ADMIN,
// another network or pid namespace, a kernel that cannot filter the reports,
// pidfds without inodes of their own, no ptrace), nothing is remembered and
// every admission reads everything. Whether it does is tried once, when the
// watch starts, in the background: a child is spawned that holds none of
// this process's descriptors (it starts /bin/sleep with every descriptor
// above the standard three closed, and those three on /dev/null), traced,
// and the report of that looked for; then it is killed and reaped. Until
// that trial has passed, nothing is remembered either.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "Platform/CodeSigning/Identity.h"
#include "Platform/CodeSigning/PeerProcess.h"

namespace CodeSigning {

class ProcessWatch {
public:
    enum class State {
        off,      // not started
        trying,   // started; the trial runs in the background
        proven,   // reports reach this process: records are kept
        failed,   // they do not (or could not be tried): nothing is kept
    };

    /// Starts this process's watch, once (later calls do nothing): takes the
    /// connector's socket now and tries it in the background. Meant for a
    /// service as it starts listening.
    static void start();

    /// Where the watch stands.
    static State state();

    /// Waits until the trial is over or `deadline` has passed; where the
    /// watch stands then.
    static State waitForTrial(std::chrono::steady_clock::time_point deadline);

    /// What is known of a process, and where its look began.
    struct Look {
        /// Every thread was found untraced, and no tracer attached since.
        bool untraced = false;
        /// The identity of its executable, found since its last exec.
        std::optional<Identity> identity;
        /// Its environment was found to hold no loader variable, since its
        /// last exec.
        bool noLoaderInjection = false;

        pid_t pid = 0;
        ino_t inode = 0;
        std::uint64_t generation = 0;  // 0: nothing will be recorded
    };

    /// Begins a look at `process`: what is known of it (nothing while the
    /// watch is not proven).
    static Look look(const PeerProcess& process);

    /// Spawns the child the trial traces: /bin/sleep, with /dev/null as its
    /// standard three descriptors and no other descriptor of this process;
    /// -1 when it cannot be started. Its caller kills and reaps it.
    static pid_t spawnTrialChild();

    /// Records what a look found (`found`, whose facts are those found
    /// true), unless a report named the process, or reports were lost,
    /// since the look began.
    static void remember(const Look& found);
};

}  // namespace CodeSigning
