#include "Platform/CodeSigning/SocketHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/CodeSigning/PeerProcess.h"

namespace CodeSigning {

namespace {

// Any cookie: the socket is looked up by inode alone.
constexpr std::uint32_t noCookie = ~0U;

bool isNumber(const char* text) {
    return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

// A directory read with getdents64 straight into a buffer: a scan opens
// hundreds of these, and a directory stream would cost two more system calls
// each.
class Directory {
public:
    Directory(int parent, const char* name) : fd_(openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        error_ = fd_.get() < 0 ? errno : 0;
    }
    /// 0 when open, else the errno of the failure.
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    /// The next entry's name; null at the end or on a read error (then
    /// `error()` says which).
    const char* next() {
        while (offset_ >= size_) {
            const long count = syscall(SYS_getdents64, fd_.get(), buffer_, sizeof buffer_);
            if (count <= 0) {
                error_ = count < 0 ? errno : 0;
                return nullptr;
            }
            size_ = static_cast<std::size_t>(count);
            offset_ = 0;
        }
        // The kernel's records: inode, offset, record length, type, name.
        const char* record = buffer_ + offset_;
        unsigned short length = 0;
        std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
        if (length == 0) {
            error_ = EIO;
            return nullptr;
        }
        offset_ += length;
        return record + offsetof(dirent64, d_name);
    }

private:
    Descriptor fd_;
    int error_ = 0;
    alignas(8) char buffer_[8192];
    std::size_t size_ = 0;
    std::size_t offset_ = 0;
};

// A process or thread that went away while it was looked at holds nothing.
bool isGone(int error) {
    return error == ENOENT || error == ESRCH;
}

// A process with CAP_SYS_PTRACE may read the descriptors of every process an
// ordinary user can start (in any namespace below its own); what it still
// cannot read is kept from it by the system itself, such as a sandbox's
// supervisor, and holds nothing a peer handed it. Without the capability, an
// unreadable process may be anyone's.
bool mayInspectEveryUserProcess() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1U << CAP_SYS_PTRACE)) != 0;
}

// The inode of a descriptor link's target "socket:[N]"; 0 for anything else.
ino_t socketInode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) {
        return 0;
    }
    link = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    unsigned long long inode = 0;
    const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    return error == std::errc() && end == link.data() + link.size() ? static_cast<ino_t>(inode) : 0;
}

// Whether a scan read every table it had to; a process that went away while
// it was looked at held nothing.
enum class Read { complete, unreadable };

// Calls `found(inode)` for every socket in the descriptor directory `name`
// under `parent`; `found` returns true to stop.
template <class Found>
Read scanDescriptors(int parent, const char* name, Found& found) {
    Directory descriptors(parent, name);
    if (descriptors.error() != 0) {
        return isGone(descriptors.error()) ? Read::complete : Read::unreadable;
    }
    char link[64];
    while (const char* entry = descriptors.next()) {
        if (!isNumber(entry)) {
            continue;
        }
        const ssize_t length = readlinkat(descriptors.fd(), entry, link, sizeof link);
        if (length < 0) {
            if (errno == ENOENT) {
                continue;  // closed meanwhile
            }
            return isGone(errno) ? Read::complete : Read::unreadable;
        }
        const ino_t inode = socketInode(std::string_view(link, static_cast<std::size_t>(length)));
        if (inode != 0 && found(inode)) {
            return Read::complete;
        }
    }
    return descriptors.error() == 0 || isGone(descriptors.error()) ? Read::complete : Read::unreadable;
}

// Every descriptor table of process `group` (its name under /proc, open on
// `proc`). Threads nearly always share the group leader's table; one that
// has a table of its own (or a leader that has exited and shows none) is
// read as well. The task directory has a link for each thread besides its
// own two, so a process of one thread is read without listing its tasks.
template <class Found>
Read scanProcess(int proc, const char* group, Found& found) {
    bool stopped = false;
    auto visit = [&](ino_t inode) { return stopped = found(inode); };
    char path[64];
    std::snprintf(path, sizeof path, "%s/fd", group);
    if (scanDescriptors(proc, path, visit) == Read::unreadable) {
        return Read::unreadable;
    }
    if (stopped) {
        return Read::complete;
    }
    std::snprintf(path, sizeof path, "%s/task", group);
    struct stat status {};
    if (fstatat(proc, path, &status, 0) != 0) {
        return isGone(errno) ? Read::complete : Read::unreadable;
    }
    if (status.st_nlink <= 3) {
        return Read::complete;  // the leader is the only thread
    }
    Directory tasks(proc, path);
    if (tasks.error() != 0) {
        return isGone(tasks.error()) ? Read::complete : Read::unreadable;
    }
    std::vector<pid_t> scanned{static_cast<pid_t>(std::strtol(group, nullptr, 10))};
    while (const char* task = tasks.next()) {
        if (!isNumber(task)) {
            continue;
        }
        const pid_t thread = static_cast<pid_t>(std::strtol(task, nullptr, 10));
        const bool shared = std::any_of(scanned.begin(), scanned.end(), [&](pid_t other) {
            return syscall(SYS_kcmp, other, thread, KCMP_FILES, 0, 0) == 0;
        });
        if (shared) {
            continue;
        }
        std::snprintf(path, sizeof path, "%s/task/%s/fd", group, task);
        if (scanDescriptors(proc, path, visit) == Read::unreadable) {
            return Read::unreadable;
        }
        if (stopped) {
            return Read::complete;
        }
        scanned.push_back(thread);
    }
    return tasks.error() == 0 || isGone(tasks.error()) ? Read::complete : Read::unreadable;
}

// One admission's question: is the socket `inode` held by no process but
// `holder`? `refused` is set by a scan that finds another holder, or cannot
// read a process.
struct Question {
    ino_t inode;
    pid_t holder;
    bool refused = false;
    bool answered = false;
};

// Reads every process once for all `questions`.
void scanEveryProcess(const std::vector<Question*>& questions) {
    auto refuseAll = [&] {
        for (Question* question : questions) {
            question->refused = true;
        }
    };
    const Descriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        refuseAll();
        return;
    }
    Directory processes(proc.get(), ".");
    if (processes.error() != 0) {
        refuseAll();
        return;
    }
    const bool skipUnreadable = mayInspectEveryUserProcess();
    while (const char* process = processes.next()) {
        if (!isNumber(process)) {
            continue;
        }
        const pid_t group = static_cast<pid_t>(std::strtol(process, nullptr, 10));
        auto found = [&](ino_t inode) {
            for (Question* question : questions) {
                if (question->inode == inode && question->holder != group) {
                    question->refused = true;
                }
            }
            return false;
        };
        if (scanProcess(proc.get(), process, found) == Read::unreadable && !skipUnreadable) {
            refuseAll();
            return;
        }
    }
    if (processes.error() != 0) {
        refuseAll();
    }
}

// Admissions that ask at the same time share one scan of every process: the
// first asker scans for everyone who asked before it began, and those who ask
// meanwhile are answered by the next scan (which starts after they asked, so
// what it reads is no older than their question).
class SharedScans {
public:
    bool refuses(Question& question) {
        std::unique_lock lock(mutex_);
        waiting_.push_back(&question);
        while (!question.answered) {
            if (scanning_) {
                answered_.wait(lock);
                continue;
            }
            scanning_ = true;
            std::vector<Question*> batch;
            batch.swap(waiting_);
            lock.unlock();
            scanEveryProcess(batch);
            lock.lock();
            for (Question* asked : batch) {
                asked->answered = true;
            }
            scanning_ = false;
            answered_.notify_all();
        }
        return question.refused;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    bool scanning_ = false;
    std::vector<Question*> waiting_;
};

}  // namespace

std::optional<ino_t> peerSocketInode(int socket) {
    struct stat status {};
    if (fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_ino > 0xffffffffU) {
        return std::nullopt;
    }
    const Descriptor diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diagnostics.get() < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_ino = static_cast<std::uint32_t>(status.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = noCookie;
    query.request.udiag_cookie[1] = noCookie;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diagnostics.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received;
    do {
        received = recv(diagnostics.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
        return std::nullopt;
    }
    auto length = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            return std::nullopt;  // an error or an answer of another kind
        }
        const auto* answer = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
        if (answer->udiag_ino != status.st_ino) {
            continue;
        }
        auto attributesLength = static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
        for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(answer) + 1);
             RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                std::uint32_t peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                return peer == 0 ? std::nullopt : std::optional<ino_t>(peer);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool isHeldOnlyBy(ino_t inode, pid_t holder) {
    const Descriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char name[24];
    std::snprintf(name, sizeof name, "%d", holder);
    bool holds = false;
    auto found = [&](ino_t socket) { return holds = socket == inode; };
    if (proc.get() < 0 || scanProcess(proc.get(), name, found) == Read::unreadable || !holds) {
        return false;  // a peer that does not hold its own end is refused at once
    }
    static SharedScans scans;
    Question question{inode, holder};
    return !scans.refuses(question);
}

}  // namespace CodeSigning
