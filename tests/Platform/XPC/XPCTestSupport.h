#pragma once
// Helpers shared by the XPC tests: a temporary service directory and raw
// sockets on its services, a mailbox that handlers post into and tests wait
// on, a service and clients in this process, child processes with a line channel on their standard output, a
// descriptor sent by hand, and a descriptor count.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/XPC/Connection.h"
#include "tests/support/Eventually.h"

extern char** environ;

namespace XPC {
// Test failures show objects by their description.
inline void PrintTo(const Object& object, std::ostream* out) {
    *out << object.description();
}
}  // namespace XPC

namespace XPC::Testing {

using VornexTest::eventually;
using VornexTest::patience;

/// A fresh service directory, made the process's own for the test's life.
class ServiceDirectory {
public:
    ServiceDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xpc.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        setServiceDirectory(path_);
    }
    ~ServiceDirectory() {
        setServiceDirectory(std::string(defaultServiceDirectory));
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Waits until the service `name` appears in `directory` (a service listens
/// once its socket is there); false when the patience ran out first.
inline bool waitForService(const std::string& directory, const std::string& name) {
    const std::filesystem::path socket = std::filesystem::path(directory) / name;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        if (watch >= 0) {
            ::close(watch);
        }
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool present = std::filesystem::exists(socket);
    while (!present && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{watch, POLLIN, 0};
        if (::poll(&waiting, 1, 100) > 0) {
            alignas(inotify_event) char events[4096];
            (void)::read(watch, events, sizeof events);
        }
        present = std::filesystem::exists(socket);
    }
    ::close(watch);
    return present;
}

/// The socket address of the service `name` in `directory`. Made before a
/// test forks, so that the child only connects.
inline sockaddr_un serviceAddress(const ServiceDirectory& directory, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory.path() + "/" + name;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

/// A raw SOCK_SEQPACKET socket connected to the service `name`, speaking
/// whatever the test writes; -1 (and a failure) when it cannot connect.
inline int rawConnect(const ServiceDirectory& directory, const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = serviceAddress(directory, name);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to " << name << ": " << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

/// A raw SOCK_SEQPACKET socket listening as the service `name`, in place of
/// a service of this layer, for a peer that misbehaves on purpose; -1 (and a
/// failure) when it cannot listen.
inline int rawListener(const ServiceDirectory& directory, const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = serviceAddress(directory, name);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ADD_FAILURE() << "cannot listen as " << name << ": " << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

/// Values posted by handlers on other threads, taken by the test in order.
template <class T>
class Inbox {
public:
    void post(T value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, patience, [&] { return !values_.empty(); })) {
            return std::nullopt;
        }
        T value = std::move(values_.front());
        values_.pop_front();
        return value;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> values_;
};

/// Handlers may run after a test has stopped waiting: they hold their inbox.
template <class T>
using SharedInbox = std::shared_ptr<Inbox<T>>;

template <class T>
SharedInbox<T> makeInbox() {
    return std::make_shared<Inbox<T>>();
}

/// A handler that posts what it is given into `inbox`.
template <class T>
auto post(const SharedInbox<T>& inbox) {
    return [inbox](auto value) { inbox->post(T(std::move(value))); };
}

/// Takes events until the connection's last one, the invalid error; true when
/// it came.
inline bool waitForEnd(Inbox<Object>& events) {
    while (auto event = events.take()) {
        if (*event == errorConnectionInvalid()) {
            return true;
        }
    }
    return false;
}

/// A service in this process on `listener` (activated here, cancelled at
/// the end): every event of its peers goes to `events`, each peer to
/// `nextPeer()`, and requests are answered with `answer` (no reply when it
/// returns no object). A non-empty `requirement` admits only the peers that
/// meet it.
class Service {
public:
    using Answer = std::function<Object(const Object& request)>;

    explicit Service(std::shared_ptr<Connection> listener, Answer answer = {}, std::string requirement = {})
        : listener_(std::move(listener)), answer_(std::move(answer)) {
        if (!requirement.empty()) {
            EXPECT_EQ(listener_->setPeerCodeSigningRequirement(requirement), 0);
        }
        listener_->setEventHandler([events = events, peers = peers_, answer = answer_](const Object& event) {
            auto peer = event.connectionValue();
            if (!peer) {
                return;
            }
            peers->post(peer);
            peer->setEventHandler([events, answer, peer](const Object& message) {
                events->post(message);
                if (message.type() == Type::dictionary && answer) {
                    if (Object reply = answer(message)) {
                        peer->sendMessage(reply);
                    }
                }
            });
            peer->activate();
        });
        listener_->activate();
    }
    /// The Mach service `name` of this process.
    explicit Service(const std::string& name, Answer answer = {}, std::string requirement = {})
        : Service(Connection::createMachService(name, true), std::move(answer), std::move(requirement)) {}
    ~Service() { listener_->cancel(); }

    std::shared_ptr<Connection> nextPeer() { return peers_->take().value_or(nullptr); }
    /// The listener, for an anonymous one's endpoint.
    const std::shared_ptr<Connection>& listener() const { return listener_; }

    const SharedInbox<Object> events = makeInbox<Object>();

private:
    std::shared_ptr<Connection> listener_;
    Answer answer_;
    const SharedInbox<std::shared_ptr<Connection>> peers_ = makeInbox<std::shared_ptr<Connection>>();
};

/// A client connection, activated, whose events go to `events`.
inline std::shared_ptr<Connection> client(std::shared_ptr<Connection> connection, const SharedInbox<Object>& events) {
    connection->setEventHandler(post(events));
    connection->activate();
    return connection;
}

/// Sends `message` on `connection` and waits for its reply (or the error
/// that ends it); no object when none came in time.
inline Object call(const std::shared_ptr<Connection>& connection, const Object& message) {
    auto replies = makeInbox<Object>();
    connection->sendMessageWithReply(message, post(replies));
    return replies->take().value_or(Object());
}

/// Sends `size` bytes with `descriptor` attached on the socket `socket`, as
/// a peer speaking the wire by hand does; sendmsg's result. Only system
/// calls: a forked child may use it.
inline ssize_t sendWithDescriptor(int socket, const void* bytes, std::size_t size, int descriptor) {
    iovec vector{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr packet{};
    packet.msg_iov = &vector;
    packet.msg_iovlen = 1;
    packet.msg_control = control;
    packet.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&packet);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    return sendmsg(socket, &packet, MSG_NOSIGNAL);
}

/// A child program whose standard output the test reads line by line.
class Child {
public:
    /// Runs `program` with this process's environment and `extraEnvironment`
    /// ("NAME=value" entries).
    Child(const std::string& program, const std::vector<std::string>& arguments,
          std::vector<std::string> extraEnvironment = {}) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> environment;
        for (char** entry = environ; *entry; ++entry) {
            environment.push_back(*entry);
        }
        for (auto& entry : extraEnvironment) {
            environment.push_back(entry.data());
        }
        environment.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipe[1]);
        output_ = pipe[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        kill();
        if (output_ >= 0) {
            close(output_);
        }
    }

    /// A child this process made itself, whose standard output is read from
    /// `output`; owned from now on.
    static std::unique_ptr<Child> adopt(pid_t pid, int output) { return std::unique_ptr<Child>(new Child(pid, output)); }

    pid_t pid() const { return pid_; }

    /// The next line the child writes; empty at end of output or after the
    /// patience runs out.
    std::string readLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{output_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(output_, &c, 1) != 1) {
                return line;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }

    /// Waits at most `limit` for the child to exit: its exit status (-1 when
    /// it did not exit normally), or nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t ended = pid_ > 0 ? waitpid(pid_, &status, WNOHANG) : -1;
            if (ended != 0) {
                pid_ = -1;
                return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    /// Waits for the child to exit; its exit status, or -1.
    int wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /// Kills the child unless it has ended, and reaps it. A child that
    /// something else reaped (a wait for any child) is left alone: its
    /// number may belong to another process by now, while an unreaped
    /// child, even ended, keeps it.
    void kill() {
        if (pid_ <= 0) {
            return;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            pid_ = -1;  // not our child any more
            return;
        }
        if (info.si_pid == 0) {
            ::kill(pid_, SIGKILL);  // still running
        }
        wait();
    }

private:
    Child(pid_t pid, int output) : pid_(pid), output_(output) {}

    pid_t pid_ = -1;
    int output_ = -1;
};

inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory)) {
            ++count;
        }
        closedir(directory);
    }
    return count;
}

/// Waits until this process has `count` descriptors open (sockets closing
/// after their peer has ended are closed a moment later); the last count seen.
inline std::size_t waitForDescriptorCount(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::size_t seen = openDescriptorCount();
    while (seen != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        seen = openDescriptorCount();
    }
    return seen;
}

}  // namespace XPC::Testing
