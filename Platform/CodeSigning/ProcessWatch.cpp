#include "Platform/CodeSigning/ProcessWatch.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace CodeSigning {

namespace {

// The connector's process events, as the kernel lays them out.
constexpr std::uint32_t listenRequest = 1;    // PROC_CN_MCAST_LISTEN
constexpr std::uint32_t execEvent = 0x2;      // PROC_EVENT_EXEC
constexpr std::uint32_t ptraceEvent = 0x100;  // PROC_EVENT_PTRACE
constexpr std::size_t connectorHeader = 20;   // struct cn_msg before its data
// In an event: what(4) cpu(4) timestamp(8), then (for an exec and a tracer
// alike) the thread's pid and its thread group; a tracer's event goes on
// with the tracer's pid (0 when it detached) and thread group.
constexpr std::size_t eventTgidOffset = 16 + 4;
constexpr std::size_t eventTracerOffset = 16 + 8;

// Room for the reports that come between two admissions on a busy machine
// (every exec of the machine is one); beyond it they are lost, and with them
// every record.
constexpr int receiveBufferSize = 1024 * 1024;
// A bound on the processes remembered.
constexpr std::size_t recordLimit = 4096;
// How long the trial waits for the reports of its child.
constexpr auto trialPatience = std::chrono::seconds(2);

// The program the trial traces: it waits, and does nothing else.
constexpr const char* trialProgram = "/bin/sleep";

// Only a process with CAP_NET_ADMIN may listen to the process events; any
// other would wait out the trial for nothing.
bool mayListen() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Subscribes `socket` to the reports of tracers attaching and of execs (and
// nothing else: a kernel that cannot filter them sends every kind, which
// costs reading them, or ignores the request, which the trial finds).
bool subscribe(int socket) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // Best effort: a smaller queue only loses reports sooner.
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferSize, sizeof receiveBufferSize) != 0) {
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
    }
    std::uint8_t message[sizeof(nlmsghdr) + connectorHeader + 8] = {};
    nlmsghdr header{};
    header.nlmsg_len = sizeof message;
    header.nlmsg_type = NLMSG_DONE;
    std::memcpy(message, &header, sizeof header);
    cn_msg connector{};
    connector.id.idx = CN_IDX_PROC;
    connector.id.val = CN_VAL_PROC;
    connector.len = 8;
    std::memcpy(message + sizeof header, &connector, connectorHeader);
    const std::uint32_t request[2] = {listenRequest, ptraceEvent | execEvent};
    std::memcpy(message + sizeof header + connectorHeader, request, sizeof request);
    return send(socket, message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
}

enum class Report {
    none,     // the queue is empty
    attach,   // a tracer attached to a thread of `tgid`
    exec,     // a thread of `tgid` executed a program
    other,    // anything else (a detach, another kind, not from the kernel)
    lost,     // reports were dropped for want of room
    broken,   // the socket failed
};

// One queued report; the thread group it names, if any.
Report receive(int socket, pid_t& tgid) {
    alignas(nlmsghdr) std::uint8_t buffer[512];
    sockaddr_nl sender{};
    socklen_t length = sizeof sender;
    const ssize_t count =
        recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) {
        switch (errno) {
        case EAGAIN:
            return Report::none;
        case EINTR:
            return Report::other;
        case ENOBUFS:
            return Report::lost;
        default:
            return Report::broken;
        }
    }
    // Only the kernel's reports count; anything else is dropped.
    const std::size_t event = sizeof(nlmsghdr) + connectorHeader;
    if (sender.nl_pid != 0 || static_cast<std::size_t>(count) < event + eventTgidOffset + 4) {
        return Report::other;
    }
    std::uint32_t what = 0;
    std::memcpy(&what, buffer + event, sizeof what);
    std::memcpy(&tgid, buffer + event + eventTgidOffset, sizeof tgid);
    if (what == execEvent) {
        return Report::exec;
    }
    if (what != ptraceEvent || static_cast<std::size_t>(count) < event + eventTracerOffset + 4) {
        return Report::other;
    }
    std::int32_t tracer = 0;
    std::memcpy(&tracer, buffer + event + eventTracerOffset, sizeof tracer);
    return tracer == 0 ? Report::other : Report::attach;
}

// The inode of the pidfd `pidfd`; 0 when there is none.
ino_t inodeOf(int pidfd) {
    struct stat status {};
    return pidfd >= 0 && fstat(pidfd, &status) == 0 ? status.st_ino : 0;
}

// Whether the reports reach this process: the exec of a child of its own and
// a tracer attaching to it are reported, under the pid this process knows it
// by, in time; and whether a pidfd's inode tells processes apart (the
// child's is not this process's).
bool reportsReach(int socket) {
    const pid_t child = ProcessWatch::spawnTrialChild();
    if (child < 0) {
        return false;
    }
    // Held by pidfd, so that it is killed and reaped as that very process.
    // It cannot have exited yet: it waits for seconds, and only this thread
    // signals it.
    const Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    if (pidfd.get() < 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
    }
    const Descriptor own(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
    const ino_t inode = inodeOf(pidfd.get());
    bool executed = false;
    bool attached = false;
    if (inode != 0 && inode != inodeOf(own.get()) && ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + trialPatience;
        bool failed = false;
        while (!(executed && attached) && !failed && std::chrono::steady_clock::now() < deadline) {
            pid_t tgid = 0;
            const Report report = receive(socket, tgid);
            switch (report) {
            case Report::none: {
                pollfd ready{socket, POLLIN, 0};
                poll(&ready, 1, 50);
                break;
            }
            case Report::attach:
                attached = attached || tgid == child;
                break;
            case Report::exec:
                executed = executed || tgid == child;
                break;
            case Report::other:
                break;
            case Report::lost:
            case Report::broken:
                failed = true;
                break;
            }
        }
    }
    // A traced child is killed like any other, and reaped by its parent,
    // which is its tracer too.
    syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    return executed && attached;
}

// A process remembered, under its pid.
struct Record {
    ino_t inode = 0;
    std::uint64_t generation = 0;
    bool untraced = false;
    std::optional<Identity> identity;
    bool noLoaderInjection = false;
};

// The one watch of this process. Never destroyed: the trial's thread may
// still run while the process exits.
struct Watch {
    std::mutex mutex;
    std::condition_variable settled;
    ProcessWatch::State state = ProcessWatch::State::off;
    Descriptor socket;  // kept while trying or proven
    std::uint64_t generations = 0;
    std::unordered_map<pid_t, Record> records;

    // Reads every queued report, forgetting what they make stale; with
    // `mutex` held and the watch proven.
    void drain() {
        for (;;) {
            pid_t tgid = 0;
            switch (receive(socket.get(), tgid)) {
            case Report::none:
                return;
            case Report::attach:
            case Report::exec:
                records.erase(tgid);
                continue;
            case Report::other:
                continue;
            case Report::lost:
                // Said once; what follows is read.
                records.clear();
                continue;
            case Report::broken:
                // Nothing more will be heard: nothing can be known.
                records.clear();
                state = ProcessWatch::State::failed;
                socket = Descriptor();
                settled.notify_all();
                return;
            }
        }
    }
};

Watch& watch() {
    static Watch* const shared = new Watch;
    return *shared;
}

void settle(Watch& shared, bool reached) {
    std::lock_guard lock(shared.mutex);
    shared.state = reached ? ProcessWatch::State::proven : ProcessWatch::State::failed;
    if (!reached) {
        shared.socket = Descriptor();
    }
    shared.settled.notify_all();
}

}  // namespace

// Starts the trial's child: a program that waits, holding none of this
// process's descriptors (every one above the standard three is closed in the
// child before it runs, and those three are /dev/null), so that nothing this
// process closes meanwhile stays open in it. -1 when it cannot be started.
pid_t ProcessWatch::spawnTrialChild() {
    const Descriptor null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    bool prepared = posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                    posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
                    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    for (int standard = 0; standard < 3 && prepared; ++standard) {
        prepared = posix_spawn_file_actions_adddup2(&actions, null.get(), standard) == 0;
    }
    prepared = prepared && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t child = -1;
    char program[] = "sleep";
    char seconds[] = "10";  // outlives the trial, should it be cut short
    char* arguments[] = {program, seconds, nullptr};
    char* environment[] = {nullptr};
    if (!prepared || posix_spawn(&child, trialProgram, &actions, &attributes, arguments, environment) != 0) {
        child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

void ProcessWatch::start() {
    Watch& shared = watch();
    std::lock_guard lock(shared.mutex);
    if (shared.state != State::off) {
        return;
    }
    shared.state = State::failed;
    if (!mayListen()) {
        return;
    }
    Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (socket.get() < 0 || !subscribe(socket.get())) {
        return;
    }
    const int fd = socket.get();
    shared.socket = std::move(socket);
    shared.state = State::trying;
    try {
        // Off the caller's path: the caller is starting to serve, and its
        // admissions read everything until the trial has passed.
        std::thread([&shared, fd] { settle(shared, reportsReach(fd)); }).detach();
    } catch (const std::system_error&) {
        shared.state = State::failed;
        shared.socket = Descriptor();
    }
}

ProcessWatch::State ProcessWatch::state() {
    Watch& shared = watch();
    std::lock_guard lock(shared.mutex);
    return shared.state;
}

ProcessWatch::State ProcessWatch::waitForTrial(std::chrono::steady_clock::time_point deadline) {
    Watch& shared = watch();
    std::unique_lock lock(shared.mutex);
    shared.settled.wait_until(lock, deadline, [&] { return shared.state != State::trying; });
    return shared.state;
}

ProcessWatch::Look ProcessWatch::look(const PeerProcess& process) {
    Look look;
    look.pid = process.pid();
    Watch& shared = watch();
    {
        std::lock_guard lock(shared.mutex);
        if (shared.state != State::proven) {
            return look;
        }
    }
    const ino_t inode = inodeOf(process.pidfdDescriptor());
    if (inode == 0) {
        return look;
    }
    std::lock_guard lock(shared.mutex);
    if (shared.state != State::proven) {
        return look;
    }
    shared.drain();
    auto found = shared.records.find(look.pid);
    if (found != shared.records.end() && found->second.inode != inode) {
        shared.records.erase(found);  // the pid is another process's now
        found = shared.records.end();
    }
    if (found == shared.records.end()) {
        if (shared.records.size() >= recordLimit) {
            shared.records.clear();
        }
        Record fresh;
        fresh.inode = inode;
        fresh.generation = ++shared.generations;
        found = shared.records.emplace(look.pid, std::move(fresh)).first;
    }
    const Record& record = found->second;
    look.untraced = record.untraced;
    look.identity = record.identity;
    look.noLoaderInjection = record.noLoaderInjection;
    look.inode = inode;
    look.generation = record.generation;
    return look;
}

void ProcessWatch::remember(const Look& found) {
    if (found.generation == 0) {
        return;
    }
    Watch& shared = watch();
    std::lock_guard lock(shared.mutex);
    if (shared.state != State::proven) {
        return;
    }
    // A report that came during the look names the process's record away
    // (or puts a newer look's in its place).
    shared.drain();
    const auto record = shared.records.find(found.pid);
    if (record == shared.records.end() || record->second.generation != found.generation ||
        record->second.inode != found.inode) {
        return;
    }
    record->second.untraced = record->second.untraced || found.untraced;
    record->second.noLoaderInjection = record->second.noLoaderInjection || found.noLoaderInjection;
    if (found.identity) {
        record->second.identity = found.identity;
    }
}

}  // namespace CodeSigning
