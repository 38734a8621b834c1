#pragma once
// When a thread that runs out of work polls for more before it sleeps, and
// for how long. Waking a sleeping thread costs the waker and the woken
// several microseconds (far more in a virtual machine), more than the gap
// to the next event on a busy connection, so four places poll for a short
// while: an idle pool worker (for new work), the epoll thread after an event
// (for the next one) and a reader in the middle of a long message (for its
// next piece), and, on the other end of the socket, a FUSE server's reader
// after its answer (for the peer's next request). Their budgets are time, not
// iterations, and are all set here, from the processors the process may use
// (Processors.h):
//
// - one processor: nobody polls; the poller would only delay the thread
//   that produces what it waits for;
// - a quarter of them (at least one) may poll in the pool at a time, so
//   idle workers never take the processors from threads with real work;
// - the others are one thread each, and poll from two processors up: a
//   poller gives its processor to any thread ready to run (`cpuRelax`), so
//   on two it costs the work of others little and saves a wake-up on each
//   round trip of a chatty exchange.
//
// VORNEX_SPIN=off (or 0) in the environment turns all polling off, for
// machines where every cycle counts more than latency.

#include <chrono>
#include <cstddef>
#include <thread>

namespace Base {

struct SpinPolicy {
    /// How long an idle pool worker polls before it sleeps.
    std::chrono::nanoseconds poolIdle{0};
    /// How many pool workers may poll at once.
    int poolSpinners = 0;
    /// How long the epoll thread polls for the next event after one.
    std::chrono::nanoseconds reactorIdle{0};
    /// How long a reader in the middle of a long message waits for its next
    /// piece before it leaves the rest to the next readiness report.
    std::chrono::nanoseconds streamGap{0};
    /// How long a server's reader, its last answer sent, polls its socket
    /// for the next request before it sleeps in the read.
    std::chrono::nanoseconds requestGap{0};

    /// Nobody polls.
    static SpinPolicy none() noexcept { return {}; }
    /// The policy for a process that may use `processors` processors.
    static SpinPolicy forProcessors(std::size_t processors) noexcept;
    /// The policy for `processors` under a VORNEX_SPIN setting (null when unset).
    static SpinPolicy fromSetting(const char* setting, std::size_t processors) noexcept;
    /// The process's policy: from VORNEX_SPIN and `usableProcessors()`, read once.
    static const SpinPolicy& process();
};

/// One pause of a polling loop: gives the processor to any other thread
/// ready to run on it. A poller that only paused would keep its processor
/// for its whole budget while the thread it waits for, or the one it just
/// woke, waits for a processor (on a machine with few processors for the
/// threads at work, the scheduler lets a running thread finish its slice
/// before a woken one). With nothing else to run, the call returns at once
/// and the loop polls as fast as before.
inline void cpuRelax() noexcept { std::this_thread::yield(); }

/// Calls `ready` until it returns true or `budget` has passed (at least
/// once); returns its last answer.
template <class Ready>
bool pollFor(std::chrono::nanoseconds budget, Ready&& ready) {
    if (ready()) {
        return true;
    }
    if (budget <= std::chrono::nanoseconds::zero()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        cpuRelax();
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

}  // namespace Base
