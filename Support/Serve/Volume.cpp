#include "Support/Serve/Volume.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/Foundation/Process.h"
#include "Support/Serve/FileSystem.h"
#include "Support/Serve/Rendezvous.h"
#include "Support/Serve/Server.h"

extern char** environ;

namespace Serve {

namespace {

/// How long the mount helper may take: the module it starts waits for the
/// broker's rendezvous (10 seconds) and then for FUSE_INIT.
constexpr std::chrono::seconds kHelperPatience{60};

void say(const std::string& text) { std::fprintf(stderr, "vornex-serve: %s\n", text.c_str()); }

sigset_t watchedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

/// A path of /proc/self/mounts, whose spaces and backslashes are octal escapes.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool isMounted(const std::string& point) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, mounted, rest;
    while (mounts >> device >> mounted && std::getline(mounts, rest)) {
        if (unescape(mounted) == point) {
            return true;
        }
    }
    return false;
}

/// Unmounts `point`; a busy mount is detached (it ends when its last user
/// lets go). 0 or the errno.
int unmount(const std::string& point) {
    if (::umount2(point.c_str(), 0) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        return errno;
    }
    say(point + " is busy: detaching it; the volume ends when nothing uses it any more");
    return ::umount2(point.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

/// The mount helper, run in the background.
class MountHelper {
public:
    bool start(const std::string& path, std::vector<std::string> arguments, std::string& why) {
        process_ = Foundation::Process::create();
        process_->setExecutableURL(Foundation::URL::fileURLWithPath(path));
        process_->setArguments(std::move(arguments));
        process_->setTerminationHandler([state = state_](Foundation::Process& process) {
            std::lock_guard lock(state->mutex);
            state->status = process.terminationStatus();
            state->changed.notify_all();
        });
        try {
            process_->run();
        } catch (const std::exception& error) {
            why = "cannot run the mount helper " + path + ": " + error.what();
            return false;
        }
        return true;
    }

    /// Its exit status once it has ended, or nothing after `patience`.
    std::optional<int> wait(std::chrono::milliseconds patience) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, patience, [&] { return state_->status.has_value(); });
        return state_->status;
    }

    void terminate() {
        if (process_ && process_->isRunning()) {
            ::kill(process_->processIdentifier(), SIGTERM);
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<int> status;
    };
    std::shared_ptr<Foundation::Process> process_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// --exec's command: `/bin/sh -c CMD vornex-serve SOURCE MOUNTPOINT`, with the
/// FUSE socket on a descriptor whose number replaces "{fd}" in CMD. SOURCE
/// and MOUNTPOINT reach it as "$1" and "$2", never as part of the command's
/// text. It runs in a process group of its own: a terminal's Ctrl-C reaches
/// vornex-serve, which unmounts, and the command then sees the end of its
/// stream.
class Command {
public:
    bool start(const std::string& text, int socket, const std::string& source, const std::string& mountPoint,
               std::string& why) {
        const std::string number = std::to_string(socket);
        std::string command = text;
        for (auto at = command.find("{fd}"); at != std::string::npos; at = command.find("{fd}", at + number.size())) {
            command.replace(at, 4, number);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The same number again: only clears close-on-exec, for the child.
        posix_spawn_file_actions_adddup2(&actions, socket, socket);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        const sigset_t defaults = watchedSignals();
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), "vornex-serve", source.c_str(), mountPoint.c_str(), nullptr};
        const int error = ::posix_spawn(&pid_, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            why = std::string("cannot run the command of --exec: ") + std::strerror(error);
            pid_ = 0;
            return false;
        }
        return true;
    }

    /// Waits for the command: its exit status, or 128 + the signal that
    /// ended it.
    int wait() {
        if (pid_ <= 0) {
            return 1;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void terminate() const {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
        }
    }

private:
    pid_t pid_ = 0;
};

/// Runs `onSignal` for each SIGINT, SIGTERM or SIGHUP until destroyed.
class SignalWatcher {
public:
    explicit SignalWatcher(std::function<void(int)> onSignal)
        : thread_([this, onSignal = std::move(onSignal)] {
              const sigset_t signals = watchedSignals();
              for (;;) {
                  int signal = 0;
                  if (::sigwait(&signals, &signal) != 0) {
                      continue;
                  }
                  if (stopping_.load(std::memory_order_acquire)) {
                      return;
                  }
                  if (signal != SIGUSR1) {
                      onSignal(signal);
                  }
              }
          }) {}

    ~SignalWatcher() {
        stopping_.store(true, std::memory_order_release);
        ::pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

/// The path of the daemon's device node `name`: in /dev, or in the device
/// directory the environment names (the daemon's own, in a test that runs a
/// daemon of its own).
std::string nodePath(const std::string& name) {
    return DiskImageTool::devicePath(DiskImageTool::deviceDirectoryPath(), name);
}

/// Gives the device back. The daemon ends the connection once it has handled
/// the message, so a node still there afterwards was not taken back: said,
/// since a device left behind holds a loop device for good.
void giveBack(const std::string& name) {
    deactivateDevice(name);
    const std::string node = nodePath(name);
    struct stat status {};
    if (::lstat(node.c_str(), &status) == 0 || errno != ENOENT) {
        say("the device daemon did not take " + node + " back");
    }
}

/// The device node `path` has gone within `patience` (polled: the daemon
/// removes it when it detaches the device, with no event to wait on).
bool nodeGone(const std::string& path, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string joined(const std::vector<std::string>& options) {
    std::string text;
    for (const auto& option : options) {
        text += (text.empty() ? "" : ",") + option;
    }
    return text;
}

}  // namespace

void blockSignals() {
    const sigset_t signals = watchedSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int serveVolume(const CommandLine& line) {
    std::unique_ptr<FileSystem> fileSystem;
    if (!line.command) {
        int error = 0;
        fileSystem = FileSystem::open(line.source, error);
        if (!fileSystem) {
            say("cannot serve '" + line.source + "': " + std::strerror(error));
            return 1;
        }
    }

    const Foundation::UUID volume;
    std::string why;
    const auto device = activateDevice(volume, why);
    if (!device) {
        say(why);
        return 1;
    }
    const std::string devicePath = nodePath(*device);

    std::vector<std::string> arguments{devicePath, line.mountPoint};
    if (!line.options.empty()) {
        arguments.insert(arguments.end(), {"-o", joined(line.options)});
    }
    MountHelper helper;
    if (!helper.start(line.mountHelper, arguments, why)) {
        say(why);
        giveBack(*device);
        return 1;
    }

    // Undoes a mount that did not come about: the module gives up on its own
    // (the broker holds its advertisement 10 seconds), then the helper ends.
    auto failBeforeServing = [&](const std::string& message) {
        say(message);
        if (!helper.wait(kHelperPatience)) {
            helper.terminate();
            helper.wait(std::chrono::seconds(5));
        }
        if (isMounted(line.mountPoint)) {
            // The module's volume gives the device back as it ends.
            unmount(line.mountPoint);
        } else {
            giveBack(*device);
        }
        return 1;
    };

    const auto discovery = discoverVolume(volume);
    if (discovery.kind != Discovery::Kind::found) {
        // A broker that went away is why, whatever the helper did meanwhile:
        // its module, finding no broker to advertise to, fails the helper
        // too, sooner or later. Otherwise a helper that failed first is why
        // no module came.
        if (discovery.kind != Discovery::Kind::ended) {
            if (const auto ended = helper.wait(std::chrono::milliseconds(0)); ended && *ended != 0) {
                return failBeforeServing("the mount helper failed with status " + std::to_string(*ended));
            }
        }
        return failBeforeServing(discovery.kind == Discovery::Kind::refused
                                     ? "the broker found no file-system module for volume " + volume.uuidString()
                                     : "the broker did not answer for volume " + volume.uuidString());
    }
    UniqueFd socket(requestChannel(discovery.endpoint, channelRequest(line.options), why));
    if (!socket) {
        return failBeforeServing(why);
    }

    // Serving starts before the mount completes: the module asks FUSE_INIT
    // and the first statistics before it reports the volume mounted.
    std::unique_ptr<Server> server;
    std::thread serving;
    Server::End end = Server::End::endOfStream;
    Command command;
    if (line.command) {
        const bool started = command.start(*line.command, socket.get(), line.source, line.mountPoint, why);
        socket.reset();
        if (!started) {
            return failBeforeServing(why);
        }
    } else {
        server = std::make_unique<Server>(*fileSystem);
        serving = std::thread([&, fd = socket.release()] { end = server->serve(UniqueFd(fd)); });
    }
    auto stopServing = [&] {
        if (server) {
            server->stop();
            serving.join();
        } else {
            command.terminate();
            command.wait();
        }
    };

    const auto status = helper.wait(kHelperPatience);
    if (status != 0) {
        stopServing();
        return failBeforeServing(status ? "the mount helper failed with status " + std::to_string(*status)
                                        : "the mount helper did not finish");
    }
    say("serving " + (line.command ? std::string("the command's file system") : "'" + line.source + "'") + " at '" +
        line.mountPoint + "' on " + devicePath + " (volume " + volume.uuidString() +
        "); stop with Ctrl-C or umount " + line.mountPoint);

    std::atomic<bool> unmounting{false};
    int result;
    {
        SignalWatcher watcher([&](int) {
            unmounting.store(true, std::memory_order_release);
            say("unmounting " + line.mountPoint);
            if (const int error = unmount(line.mountPoint); error != 0) {
                say("cannot unmount " + line.mountPoint + ": " + std::strerror(error));
            }
        });
        if (server) {
            serving.join();
            result = end == Server::End::destroyed ? 0 : 1;
            if (result != 0) {
                say("the connection to the file-system module ended abnormally");
            }
        } else {
            result = command.wait();
        }
    }
    if (isMounted(line.mountPoint)) {
        // The FUSE side ended while the volume stayed mounted.
        say("the file system ended; unmounting " + line.mountPoint);
        unmount(line.mountPoint);
        result = result == 0 ? 1 : result;
    }
    if (result != 0 && !nodeGone(devicePath, line.modulePatience)) {
        // A module that ended without deactivating its volume (killed) never
        // gives the device back, and a device left behind holds a loop
        // device for good.
        say("the file-system module did not give " + devicePath + " back; giving it back");
        giveBack(*device);
    }
    return result;
}

}  // namespace Serve
