#pragma once
// The process's epoll thread (internal to the Dispatch layer). It watches the
// descriptors of the read sources and tells a source when its descriptor is
// readable; only handlers that never wait run on it (see
// `DispatchSourceRead::Delivery`). After an event it polls briefly for the
// next one before it sleeps, as the process's `SpinPolicy` allows. It exists
// while some source holds it.

#include <cstdint>
#include <memory>
#include <thread>

namespace Dispatch {

class ReactorTarget {
public:
    /// Called on the epoll thread when the watched descriptor is readable.
    /// Must not wait for any work item or handler.
    virtual void readable() = 0;

protected:
    ~ReactorTarget() = default;
};

class Reactor {
public:
    /// The process's reactor, started when no one holds one.
    static std::shared_ptr<Reactor> acquire();

    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;
    /// Stops the epoll thread and joins it.
    ~Reactor();

    /// Makes an id under which `target` is told about its descriptor.
    std::uint64_t enroll(std::weak_ptr<ReactorTarget> target);

    /// How often a watched descriptor is reported.
    enum class Reports {
        /// At every wait while it is readable (level-triggered).
        whileReadable,
        /// Once; then it stays in the epoll set, silent, until watched again.
        once,
    };

    /// Watches `fd` under `id`: adds it to the epoll set, or, when it is
    /// `inSet` already (a spent `once` watch), enables it again. Returns 0 or
    /// the errno.
    int watch(int fd, std::uint64_t id, Reports reports, bool inSet);

    /// Takes `fd` out of the epoll set. Nothing is reported for it afterwards,
    /// not even a hang-up or an error, which epoll reports for every
    /// descriptor in its set whatever it was asked to watch.
    void unwatch(int fd);

    /// Takes `fd` out of the epoll set (when `inSet`) and forgets `id`.
    void withdraw(int fd, std::uint64_t id, bool inSet);

private:
    struct Core;
    Reactor();
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace Dispatch
