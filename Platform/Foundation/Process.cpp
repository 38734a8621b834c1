#include "Platform/Foundation/Process.h"

#include "Platform/Base/Fatal.h"
#include "Platform/Foundation/POSIXError.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

extern char** environ;

namespace Foundation {

namespace {

// Hands the child's pid (or the news that there is no child) from `run()` to
// the waiting thread, which is started before the child so that a child never
// exists without someone to reap it.
class LaunchGate {
public:
    void open(pid_t pid) {
        {
            std::lock_guard guard(mutex_);
            pid_ = pid;
        }
        opened_.notify_one();
    }
    pid_t wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return pid_.has_value(); });
        return *pid_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::optional<pid_t> pid_;
};

// Descriptors duplicated above the standard three for the child's file
// actions, so that moving one onto its standard number can never overwrite
// another that is still to be moved; closed when the launch is over.
class SpawnDescriptors {
public:
    SpawnDescriptors() = default;
    SpawnDescriptors(const SpawnDescriptors&) = delete;
    SpawnDescriptors& operator=(const SpawnDescriptors&) = delete;
    ~SpawnDescriptors() {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Duplicates `source` for standard descriptor `target`; throws POSIXError.
    void add(int target, int source) {
        if (source < 0) {
            throw POSIXError(EBADF);
        }
        fds_[target] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
        if (fds_[target] < 0) {
            throw POSIXError(errno);
        }
    }
    int operator[](int target) const { return fds_[target]; }

private:
    std::array<int, 3> fds_ {-1, -1, -1};
};

// The descriptor that `stream` gives the child as standard descriptor
// `target`, or nothing when the child inherits this process's own.
std::optional<int> sourceDescriptor(const Process::Stream& stream, int target) {
    if (const auto* handle = std::get_if<std::shared_ptr<FileHandle>>(&stream)) {
        return (*handle)->fileDescriptor();
    }
    if (const auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&stream)) {
        const auto& end = target == STDIN_FILENO ? (*pipe)->fileHandleForReading() : (*pipe)->fileHandleForWriting();
        return end->fileDescriptor();
    }
    return std::nullopt;
}

// The caller's copy of the pipe end that went to the child.
void closeChildEnd(const Process::Stream& stream, int target) {
    if (const auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&stream)) {
        (target == STDIN_FILENO ? (*pipe)->fileHandleForReading() : (*pipe)->fileHandleForWriting())->close();
    }
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

void check(int result) {
    if (result != 0) {
        throw POSIXError(result);
    }
}

}  // namespace

void Process::setTerminationHandler(TerminationHandler handler) {
    std::lock_guard guard(mutex_);
    if (state_ != State::terminated) {
        terminationHandler_ = std::move(handler);
    }
}

Process::TerminationHandler Process::terminationHandler() const {
    std::lock_guard guard(mutex_);
    return terminationHandler_;
}

void Process::run() {
    {
        std::lock_guard guard(mutex_);
        Base::precondition(state_ == State::notLaunched, "Process has already been launched");
    }
    Base::precondition(executableURL_.has_value(), "Process has no executable");

    std::vector<std::string> argumentList {executableURL_->path()};
    argumentList.insert(argumentList.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (auto& argument : argumentList) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const std::array<const Stream*, 3> streams {&standardInput_, &standardOutput_, &standardError_};
    SpawnDescriptors descriptors;
    SpawnSetup setup;
    for (int target = 0; target < 3; ++target) {
        if (const auto source = sourceDescriptor(*streams[target], target)) {
            descriptors.add(target, *source);
            check(posix_spawn_file_actions_adddup2(&setup.actions, descriptors[target], target));
        }
    }
    // Whatever another thread opened without close-on-exec stays here.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    sigset_t signals;
    sigemptyset(&signals);
    check(posix_spawnattr_setsigmask(&setup.attributes, &signals));
    sigfillset(&signals);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &signals));
    check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    auto gate = std::make_shared<LaunchGate>();
    try {
        std::thread([self = shared_from_this(), gate] {
            const pid_t pid = gate->wait();
            if (pid > 0) {
                self->waitForTermination(pid);
            }
        }).detach();
    } catch (const std::system_error& failure) {
        throw POSIXError(failure.code().value());
    }

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawned != 0) {
        gate->open(0);
        throw POSIXError(spawned);
    }
    {
        std::lock_guard guard(mutex_);
        state_ = State::running;
        pid_ = pid;
    }
    for (int target = 0; target < 3; ++target) {
        closeChildEnd(*streams[target], target);
    }
    gate->open(pid);
}

void Process::waitForTermination(pid_t pid) {
    siginfo_t info {};
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    // Only a child that someone else reaped first (or SIGCHLD set to be
    // ignored, which reaps automatically) has no status to give: report a
    // failure rather than wait for ever.
    const std::int32_t status = result == 0 ? info.si_status : -1;

    TerminationHandler handler;
    {
        std::lock_guard guard(mutex_);
        state_ = State::terminated;
        status_ = status;
        handler = std::move(terminationHandler_);
        terminationHandler_ = nullptr;
    }
    if (handler) {
        handler(*this);
    }
}

bool Process::isRunning() const {
    std::lock_guard guard(mutex_);
    return state_ == State::running;
}

pid_t Process::processIdentifier() const {
    std::lock_guard guard(mutex_);
    return pid_;
}

std::int32_t Process::terminationStatus() const {
    std::lock_guard guard(mutex_);
    Base::precondition(state_ == State::terminated, "Process has not terminated");
    return status_;
}

}  // namespace Foundation
