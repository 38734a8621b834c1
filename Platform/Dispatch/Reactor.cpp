#include "Platform/Dispatch/Reactor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Platform/Base/Fatal.h"
#include "Platform/Base/SpinPolicy.h"

namespace Dispatch {

namespace {
constexpr std::uint64_t kWakeId = 0;  // the eventfd that stops the thread
}  // namespace

// Shared by the reactor and its thread, so that the thread's descriptors stay
// valid until it has returned, whoever lets go last.
struct Reactor::Core {
    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<ReactorTarget>> targets;
    std::uint64_t nextId = kWakeId + 1;

    ~Core() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        if (epollFd >= 0) {
            ::close(epollFd);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "dispatch-epoll");
        epoll_event events[64];
        const auto pollBudget = Base::SpinPolicy::process().reactorIdle;
        bool afterEvent = false;
        for (;;) {
            // Right after an event the next one is usually close (the reply
            // to a request just sent): poll for it a little while before
            // sleeping (see SpinPolicy.h). A process without traffic never
            // polls, and without a budget nothing looks before the wait: the
            // wait returns at once for an event already there, and a look
            // would be one system call more on every event.
            int count = 0;
            if (afterEvent && pollBudget > std::chrono::nanoseconds::zero()) {
                Base::pollFor(pollBudget, [&] {
                    count = ::epoll_wait(epollFd, events, 64, 0);
                    return count != 0;
                });
            }
            if (count == 0) {
                count = ::epoll_wait(epollFd, events, 64, -1);
            }
            afterEvent = true;
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Base::fatalError("Dispatch epoll wait failed");
            }
            for (int i = 0; i < count; ++i) {
                const std::uint64_t id = events[i].data.u64;
                if (id == kWakeId) {
                    if (stop.load(std::memory_order_acquire)) {
                        return;
                    }
                    continue;
                }
                std::shared_ptr<ReactorTarget> target;
                {
                    std::lock_guard lock(mutex);
                    if (auto found = targets.find(id); found != targets.end()) {
                        target = found->second.lock();
                    }
                }
                if (target) {
                    target->readable();
                }
            }
        }
    }
};

std::shared_ptr<Reactor> Reactor::acquire() {
    // Leaked on purpose: sources may outlive static destruction at exit.
    static auto* const mutex = new std::mutex;
    static auto* const current = new std::weak_ptr<Reactor>;
    std::lock_guard lock(*mutex);
    if (auto reactor = current->lock()) {
        return reactor;
    }
    auto reactor = std::shared_ptr<Reactor>(new Reactor());
    *current = reactor;
    return reactor;
}

Reactor::Reactor() : core_(std::make_shared<Core>()) {
    core_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    core_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core_->epollFd < 0 || core_->wakeFd < 0) {
        Base::fatalError("Dispatch cannot create its epoll instance");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (::epoll_ctl(core_->epollFd, EPOLL_CTL_ADD, core_->wakeFd, &event) != 0) {
        Base::fatalError("Dispatch cannot create its epoll instance");
    }
    thread_ = std::thread([core = core_] { core->run(); });
}

Reactor::~Reactor() {
    core_->stop.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    while (::write(core_->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // returns by itself; the core outlives it
    } else {
        thread_.join();
    }
}

std::uint64_t Reactor::enroll(std::weak_ptr<ReactorTarget> target) {
    std::lock_guard lock(core_->mutex);
    const std::uint64_t id = core_->nextId++;
    core_->targets.emplace(id, std::move(target));
    return id;
}

int Reactor::watch(int fd, std::uint64_t id, Reports reports, bool inSet) {
    epoll_event event{};
    event.events = reports == Reports::once ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(core_->epollFd, inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        return errno;
    }
    return 0;
}

void Reactor::unwatch(int fd) {
    // Fails harmlessly when the descriptor is already closed.
    (void)::epoll_ctl(core_->epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void Reactor::withdraw(int fd, std::uint64_t id, bool inSet) {
    if (inSet) {
        unwatch(fd);
    }
    std::lock_guard lock(core_->mutex);
    core_->targets.erase(id);
}

}  // namespace Dispatch
