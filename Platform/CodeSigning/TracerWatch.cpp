#include "Platform/CodeSigning/TracerWatch.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ptrace.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace CodeSigning {

namespace {

// The connector's process events, as the kernel lays them out.
constexpr std::uint32_t listen = 1;           // PROC_CN_MCAST_LISTEN
constexpr std::uint32_t ptraceEvent = 0x100;  // PROC_EVENT_PTRACE
constexpr std::size_t connectorHeader = 20;   // struct cn_msg before its data
// In a PROC_EVENT_PTRACE event: what(4) cpu(4) timestamp(8), then the
// tracee's pid and thread group, the tracer's pid and thread group.
constexpr std::size_t eventTgidOffset = 16 + 4;
constexpr std::size_t eventTracerOffset = 16 + 8;

// Subscribes `socket` to the reports of tracers attaching (and nothing else:
// a kernel that cannot filter them ignores the request, which the caller's
// trial then finds).
bool subscribe(int socket) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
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
    const std::uint32_t request[2] = {listen, ptraceEvent};
    std::memcpy(message + sizeof header + connectorHeader, request, sizeof request);
    return send(socket, message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
}

enum class Report { none, attach, other, lost };

// One queued report; the thread group it names when a tracer attached.
Report receive(int socket, pid_t& tracee) {
    alignas(nlmsghdr) std::uint8_t buffer[512];
    sockaddr_nl sender{};
    socklen_t length = sizeof sender;
    const ssize_t count =
        recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) {
        if (errno == EINTR) {
            return Report::other;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Report::none : Report::lost;
    }
    // Only the kernel's reports count; anything else is dropped.
    const std::size_t event = sizeof(nlmsghdr) + connectorHeader;
    if (sender.nl_pid != 0 || static_cast<std::size_t>(count) < event + eventTracerOffset + 8) {
        return Report::other;
    }
    std::uint32_t what = 0;
    std::int32_t tgid = 0;
    std::int32_t tracer = 0;
    std::memcpy(&what, buffer + event, sizeof what);
    std::memcpy(&tgid, buffer + event + eventTgidOffset, sizeof tgid);
    std::memcpy(&tracer, buffer + event + eventTracerOffset, sizeof tracer);
    if (what != ptraceEvent || tracer == 0) {
        return Report::other;  // a detach
    }
    tracee = tgid;
    return Report::attach;
}

// The inode of the pidfd `pidfd`; 0 when there is none.
ino_t inodeOf(int pidfd) {
    struct stat status {};
    return pidfd >= 0 && fstat(pidfd, &status) == 0 ? status.st_ino : 0;
}

// Whether the reports reach this process (a tracer attaching to a child of
// its own is reported, under the pid this process knows it by, in time), and
// whether a pidfd's inode tells processes apart (the child's is not this
// process's).
bool reportsReach(int socket) {
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        for (;;) {
            pause();
        }
    }
    // Held by pidfd: a wait for any child elsewhere in the process may reap it.
    const Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    const Descriptor own(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
    const ino_t inode = inodeOf(pidfd.get());
    bool reached = false;
    if (inode != 0 && inode != inodeOf(own.get()) && ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{socket, POLLIN, 0};
            poll(&ready, 1, 100);
            pid_t tracee = 0;
            for (Report report; (report = receive(socket, tracee)) != Report::none;) {
                if (report == Report::lost) {
                    break;
                }
                reached = reached || (report == Report::attach && tracee == child);
            }
        }
    }
    if (pidfd.get() >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        siginfo_t info{};
        waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd.get()), &info, WEXITED);
    } else {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return reached;
}

}  // namespace

TracerWatch* TracerWatch::shared() {
    static TracerWatch* const watch = start();
    return watch;
}

// Only a process with CAP_NET_ADMIN may listen to the process events; any
// other would wait out the trial for nothing.
bool mayListen() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 && (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

TracerWatch* TracerWatch::start() {
    if (!mayListen()) {
        return nullptr;
    }
    Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (socket.get() < 0 || !subscribe(socket.get()) || !reportsReach(socket.get())) {
        return nullptr;
    }
    return new TracerWatch(std::move(socket));  // lives as long as the process
}

void TracerWatch::forgetAll() {
    untraced_.clear();
    ++attaches_;
}

void TracerWatch::drain() {
    pid_t tracee = 0;
    for (;;) {
        switch (receive(socket_.get(), tracee)) {
        case Report::none:
            return;
        case Report::lost:
            forgetAll();
            continue;  // a lost report is said once; what follows is read
        case Report::attach:
            untraced_.erase(tracee);
            ++attaches_;
            continue;
        case Report::other:
            continue;
        }
    }
}

bool TracerWatch::untraced(const PeerProcess& process, Mark& mark) {
    const ino_t inode = inodeOf(process.pidfdDescriptor());
    std::lock_guard lock(mutex_);
    drain();
    mark = attaches_;
    const auto found = untraced_.find(process.pid());
    return inode != 0 && found != untraced_.end() && found->second == inode;
}

void TracerWatch::foundUntraced(const PeerProcess& process, Mark mark) {
    // A bound on what is remembered.
    constexpr std::size_t limit = 4096;
    const ino_t inode = inodeOf(process.pidfdDescriptor());
    std::lock_guard lock(mutex_);
    drain();
    if (inode == 0 || mark != attaches_) {
        return;
    }
    if (untraced_.size() >= limit) {
        untraced_.clear();
    }
    untraced_.insert_or_assign(process.pid(), inode);
}

}  // namespace CodeSigning
