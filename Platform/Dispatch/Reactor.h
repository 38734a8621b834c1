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

    /// Watches `fd` for one readiness report (EPOLLONESHOT) under `id`:
    /// adds the descriptor (`first`) or re-arms it. Returns 0 or the errno.
    int watch(int fd, std::uint64_t id, bool first);

    /// Stops watching `fd` (when `watched`) and forgets `id`.
    void withdraw(int fd, std::uint64_t id, bool watched);

private:
    struct Core;
    Reactor();
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace Dispatch
