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
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform/CodeSigning/PeerProcess.h"

namespace CodeSigning {

namespace {

// Any cookie: the socket is looked up by inode alone.
constexpr std::uint32_t noCookie = ~0U;

bool isNumber(const char* text) {
    return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

// A directory stream; closed on destruction.
class Directory {
public:
    Directory(int parent, const char* name) {
        const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        error_ = fd < 0 ? errno : 0;
        if (fd >= 0 && !(stream_ = fdopendir(fd))) {
            error_ = errno;
            close(fd);
        }
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() {
        if (stream_) {
            closedir(stream_);
        }
    }
    /// 0 when open, else the errno of the failure.
    int error() const { return error_; }
    int fd() const { return dirfd(stream_); }
    const dirent* next() { return readdir(stream_); }

private:
    DIR* stream_ = nullptr;
    int error_ = 0;
};

// A process or thread that went away while it was looked at holds nothing.
bool isGone(int error) {
    return error == ENOENT || error == ESRCH;
}

enum class Scan { holds, holdsNot, unreadable };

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

// The descriptor directory `name` under `parent`.
Scan scanDescriptors(int parent, const std::string& name, const std::string& target) {
    Directory descriptors(parent, name.c_str());
    if (descriptors.error() != 0) {
        return isGone(descriptors.error()) ? Scan::holdsNot : Scan::unreadable;
    }
    char link[64];
    while (const dirent* entry = descriptors.next()) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        const ssize_t length = readlinkat(descriptors.fd(), entry->d_name, link, sizeof link);
        if (length < 0) {
            if (errno == ENOENT) {
                continue;  // closed meanwhile
            }
            return isGone(errno) ? Scan::holdsNot : Scan::unreadable;
        }
        if (std::string_view(link, static_cast<std::size_t>(length)) == target) {
            return Scan::holds;
        }
    }
    return Scan::holdsNot;
}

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

std::optional<std::vector<pid_t>> socketHolders(ino_t inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    Directory processes(AT_FDCWD, "/proc");
    if (processes.error() != 0) {
        return std::nullopt;
    }
    const bool skipUnreadable = mayInspectEveryUserProcess();
    std::vector<pid_t> holders;
    while (const dirent* process = processes.next()) {
        if (!isNumber(process->d_name)) {
            continue;
        }
        const pid_t group = static_cast<pid_t>(std::strtol(process->d_name, nullptr, 10));
        Directory tasks(processes.fd(), (std::string(process->d_name) + "/task").c_str());
        if (tasks.error() != 0) {
            if (isGone(tasks.error()) || skipUnreadable) {
                continue;
            }
            return std::nullopt;
        }
        // Threads nearly always share one descriptor table; each table is
        // read once (kcmp says whether two tasks share one). A thread with a
        // table of its own is read too: the group's leader may even have
        // exited and show none.
        std::vector<pid_t> scanned;
        while (const dirent* task = tasks.next()) {
            if (!isNumber(task->d_name)) {
                continue;
            }
            const pid_t thread = static_cast<pid_t>(std::strtol(task->d_name, nullptr, 10));
            const bool shared = std::any_of(scanned.begin(), scanned.end(), [&](pid_t other) {
                return syscall(SYS_kcmp, other, thread, KCMP_FILES, 0, 0) == 0;
            });
            if (shared) {
                continue;
            }
            const Scan scan = scanDescriptors(tasks.fd(), std::string(task->d_name) + "/fd", target);
            if (scan == Scan::unreadable) {
                if (skipUnreadable) {
                    break;
                }
                return std::nullopt;
            }
            scanned.push_back(thread);
            if (scan == Scan::holds) {
                holders.push_back(group);
                break;
            }
        }
    }
    return holders;
}

}  // namespace CodeSigning
