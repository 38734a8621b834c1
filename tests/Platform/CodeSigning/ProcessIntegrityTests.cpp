#include "Platform/CodeSigning/ProcessIntegrity.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CodeSigning/Admission.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/CodeSigning/ProcessWatch.h"
#include "Platform/CodeSigning/Requirement.h"
#include "tests/support/Eventually.h"

namespace CodeSigning {
namespace {

namespace fs = std::filesystem;

// The address of the AF_UNIX socket at `path`.
sockaddr_un unixAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A listening AF_UNIX stream socket at `path`; -1 on failure.
int listenAt(const fs::path& path) {
    const sockaddr_un address = unixAddress(path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (listener < 0) {
        return -1;
    }
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// A child of this process, forked (so running this program's anchored code),
// that shapes itself, reports the thread a test may trace, connects and
// waits. `accepted` is this process's end of its connection.
class Subject {
public:
    // What the child does before it connects: the number returned is the
    // thread to trace (0 for the child's only thread), or -1 for failure.
    using Shape = std::function<pid_t()>;

    Subject(const fs::path& socketPath, const Shape& shape) {
        const sockaddr_un address = unixAddress(socketPath);
        const int listener = listenAt(socketPath);
        if (listener < 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            close(listener);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            pid_t thread = shape();
            if (thread == 0) {
                thread = static_cast<pid_t>(syscall(SYS_gettid));
            }
            const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (thread < 0 || connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                write(report[1], &thread, sizeof thread) != sizeof thread) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(report[1]);
        if (pid_ > 0 && read(report[0], &thread_, sizeof thread_) == sizeof thread_) {
            accepted_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(report[0]);
        close(listener);
    }
    ~Subject() {
        if (accepted_ >= 0) {
            close(accepted_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // A traced thread other than the leader is its tracer's to reap,
            // before the leader can be (when untraced there is none: ECHILD).
            if (thread_ > 0 && thread_ != pid_) {
                waitpid(thread_, nullptr, __WALL);
            }
            waitpid(pid_, nullptr, 0);
        }
    }

    int accepted() const { return accepted_; }
    pid_t thread() const { return thread_; }

private:
    pid_t pid_ = -1;
    pid_t thread_ = -1;
    int accepted_ = -1;
};

// Maps `path` as code, at `address` when one is given.
pid_t mapAsCode(const fs::path& path, std::uintptr_t address = 0) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int flags = MAP_PRIVATE | (address ? MAP_FIXED_NOREPLACE : 0);
    void* wanted = reinterpret_cast<void*>(address);
    void* mapped = file < 0 ? MAP_FAILED : mmap(wanted, 4096, PROT_READ | PROT_EXEC, flags, file, 0);
    return mapped == MAP_FAILED || (address && mapped != wanted) ? -1 : 0;
}

void* waitForever(void*) {
    for (;;) {
        pause();
    }
}

// A second thread, the one to trace.
pid_t secondThread() {
    static pid_t id = 0;
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
                __atomic_store_n(&id, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
                return waitForever(nullptr);
            },
            nullptr) != 0) {
        return -1;
    }
    while (__atomic_load_n(&id, __ATOMIC_ACQUIRE) == 0) {
        sched_yield();
    }
    return id;
}

// Starts this process's watch and waits for its trial; true when it was
// proven, so that looks are remembered.
bool watchProven() {
    ProcessWatch::start();
    return ProcessWatch::waitForTrial(std::chrono::steady_clock::now() + std::chrono::seconds(30)) ==
           ProcessWatch::State::proven;
}

// The entries of the directory `path` (without "." and "..").
std::vector<std::string> entries(const fs::path& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The next connection on `listener`, waited for a few seconds at most.
int acceptWithin(int listener, std::chrono::seconds patience) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) {
        return -1;
    }
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

class ProcessIntegrityTests : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat program {};
        if (geteuid() != 0 || stat("/proc/self/exe", &program) != 0 || !isAnchoredFile(program)) {
            GTEST_SKIP() << "needs root (to trace, to read map_files and to own a file as another user) and a test "
                            "program owned by root that nobody else can write";
        }
        std::string pattern = (fs::temp_directory_path() / "integrity.XXXXXX").string();
        directory_ = mkdtemp(pattern.data());
    }
    void TearDown() override {
        if (!directory_.empty()) {
            fs::remove_all(directory_);
        }
    }

    fs::path directory_;
};

TEST_F(ProcessIntegrityTests, AProcessRunsOnlyAnchoredCodeUntilATracerOrForeignCodeComes) {
    // Where the process watch works, a process found untraced is remembered
    // so, until the report of the tracer that attaches to it.
    const bool watched = watchProven();
    const fs::path foreign = directory_ / "foreign";
    std::ofstream(foreign, std::ios::binary).write(std::string(4096, '\0').data(), 4096);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);

    struct Case {
        const char* what;
        Subject::Shape shape;
        bool anchored;  // before any tracer comes
    };
    const Case cases[] = {
        {"one thread", [] { return 0; }, true},
        {"a second thread", secondThread, true},
        // Below 0x10000000 the maps' text pads an address with zeros that
        // map_files does not take.
        {"an anchored file mapped low", [] { return mapAsCode("/proc/self/exe", 0x200000); }, true},
        {"a file of another user mapped as code", [&] { return mapAsCode(foreign); }, false},
        {"anonymous code",
         [] {
             return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? -1
                                                                                                                : 0;
         },
         false},
    };
    for (const auto& [what, shape, anchored] : cases) {
        const Subject subject(directory_ / "socket", shape);
        ASSERT_GE(subject.accepted(), 0) << what;
        const auto process = PeerProcess::ofSocket(subject.accepted());
        ASSERT_TRUE(process) << what;
        for (const auto reading : {MapsReading::query, MapsReading::text}) {
            EXPECT_EQ(runsOnlyAnchoredCode(*process, reading), anchored) << what;
        }
        if (!anchored) {
            continue;
        }
        if (watched) {
            EXPECT_TRUE(ProcessWatch::look(*process).untraced) << what;
        }
        // A tracer on the reported thread, whether it is the only one (whose
        // status the process's own answers for) or one of several.
        ASSERT_EQ(ptrace(PTRACE_SEIZE, subject.thread(), nullptr, nullptr), 0) << what;
        for (const auto reading : {MapsReading::query, MapsReading::text}) {
            EXPECT_FALSE(runsOnlyAnchoredCode(*process, reading)) << what << ", traced";
        }
        EXPECT_FALSE(ProcessWatch::look(*process).untraced) << what << ", traced";
    }
}

// A thread that keeps starting threads that end at once, each joined before
// the next: a busy program's short-lived workers.
pid_t threadsThatComeAndGo() {
    pthread_t spawner;
    const auto spawn = [](void*) -> void* {
        for (;;) {
            pthread_t worker;
            if (pthread_create(&worker, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
                pthread_join(worker, nullptr);
            }
        }
    };
    return pthread_create(&spawner, nullptr, spawn, nullptr) == 0 ? 0 : -1;
}

// A thread that ends while its status is being read was not traced: it is
// passed over, as one that ended before its status was opened, instead of
// refusing the process (which a busy peer met now and then on a loaded
// machine).
TEST_F(ProcessIntegrityTests, ThreadsThatEndWhileTheProcessIsLookedAtDoNotCountAsTraced) {
    const Subject subject(directory_ / "socket", threadsThatComeAndGo);
    ASSERT_GE(subject.accepted(), 0);
    const auto process = PeerProcess::ofSocket(subject.accepted());
    ASSERT_TRUE(process);
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int looks = 0;
    for (; looks < 20000 && std::chrono::steady_clock::now() < deadline; ++looks) {
        const auto reading = looks % 2 == 0 ? MapsReading::query : MapsReading::text;
        refused += runsOnlyAnchoredCode(*process, reading) ? 0 : 1;
    }
    EXPECT_EQ(refused, 0) << "of " << looks << " looks";
}

TEST_F(ProcessIntegrityTests, AProcessThatExecutesIsAdmittedOnWhatItRunsAfterwards) {
    // A forked child of this program is admitted, then executes another
    // program on the same connection: what the watch remembered of the first
    // program (its identity, its clean environment) must not stand for the
    // second.
    const bool watched = watchProven();
    const char* const ours = R"(identifier "com.orvane.vornex.tests.codesigning" and anchor apple generic)";
    const char* const either =
        R"((identifier "com.orvane.vornex.tests.codesigning" or identifier "com.orvane.vornex.app") and )"
        R"(anchor apple generic)";
    struct Case {
        const char* what;
        const char* requirement;
        std::vector<std::string> environment;  // of the program executed
        bool admitted;                         // after it was executed
    };
    const Case cases[] = {
        {"a program the requirement does not name", ours, {}, false},
        {"a named program with a loader variable", either, {"LD_BIND_NOW=1"}, false},
        {"a named program", either, {}, true},
    };
    for (const auto& [what, text, environment, admitted] : cases) {
        const auto requirement = Requirement::parse(text);
        ASSERT_TRUE(requirement) << what;
        const fs::path first = directory_ / "first";
        const fs::path second = directory_ / "second";
        const int firstListener = listenAt(first);
        const int secondListener = listenAt(second);
        ASSERT_GE(firstListener, 0) << what;
        ASSERT_GE(secondListener, 0) << what;
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        std::vector<char*> variables;
        for (const auto& variable : environment) {
            variables.push_back(const_cast<char*>(variable.c_str()));
        }
        variables.push_back(nullptr);
        const std::string helper = PEER_SIGNED;
        const std::string helperSocket = second.string();
        char* const arguments[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(helperSocket.c_str()),
                                   nullptr};
        const pid_t child = fork();
        if (child == 0) {
            // The connection outlives the exec; the program then connects to
            // the second listener, which tells the test it runs.
            const sockaddr_un address = unixAddress(first);
            const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
            char byte = 0;
            if (connection < 0 || connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                read(go[0], &byte, 1) != 1) {
                _exit(1);
            }
            execve(arguments[0], arguments, variables.data());
            _exit(127);
        }
        ASSERT_GT(child, 0);
        close(go[0]);
        const int accepted = acceptWithin(firstListener, std::chrono::seconds(30));
        EXPECT_GE(accepted, 0) << what;
        EXPECT_TRUE(admitPeer(*requirement, accepted, child)) << what << ", before the exec";
        if (watched) {
            const auto process = PeerProcess::ofSocket(accepted);
            ASSERT_TRUE(process) << what;
            const auto look = ProcessWatch::look(*process);
            EXPECT_TRUE(look.identity && look.untraced && look.noLoaderInjection) << what << ", remembered";
        }
        const char byte = 1;
        EXPECT_EQ(write(go[1], &byte, 1), 1);
        const int running = acceptWithin(secondListener, std::chrono::seconds(30));
        EXPECT_GE(running, 0) << what << ": the program did not start";
        EXPECT_EQ(admitPeer(*requirement, accepted, child).has_value(), admitted) << what << ", after the exec";

        // The program ends once its own connection closes.
        close(running);
        close(accepted);
        close(go[1]);
        close(firstListener);
        close(secondListener);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child) << what;
    }
}

TEST_F(ProcessIntegrityTests, TheWatchTrialsChildHoldsNoDescriptorOfOursAndIsReaped) {
    // The child runs with the standard three on /dev/null and nothing else:
    // a connection this process closes meanwhile, with close-on-exec or
    // without, is seen closed by its peer at once.
    int marked[2];
    int unmarked[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, marked), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unmarked), 0);
    const pid_t child = ProcessWatch::spawnTrialChild();
    ASSERT_GT(child, 0);
    // Until the program's loader has closed the libraries it opened, the
    // child holds those too: what it holds settles, or a descriptor of ours
    // stays.
    const fs::path descriptors = fs::path("/proc") / std::to_string(child) / "fd";
    std::vector<std::string> held;
    const bool settled = VornexTest::eventually([&] {
        held.clear();
        for (const auto& name : entries(descriptors)) {
            std::error_code error;
            held.push_back(name + " " + fs::read_symlink(descriptors / name, error).string());
        }
        std::sort(held.begin(), held.end());
        return held == std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    });
    EXPECT_TRUE(settled) << ::testing::PrintToString(held);
    close(marked[0]);
    close(unmarked[0]);
    char byte;
    EXPECT_EQ(recv(marked[1], &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(recv(unmarked[1], &byte, 1, MSG_DONTWAIT), 0);
    close(marked[1]);
    close(unmarked[1]);
    kill(child, SIGKILL);
    EXPECT_EQ(waitpid(child, nullptr, 0), child);

    // The watch's own trial leaves no child, and of its descriptors only the
    // socket of a watch that works.
    const std::size_t before = entries("/proc/self/fd").size();
    const bool proven = watchProven();
    EXPECT_NE(ProcessWatch::state(), ProcessWatch::State::trying);
    EXPECT_EQ(entries("/proc/self/fd").size(), before + (proven ? 1 : 0));
    for (const auto& task : entries("/proc/self/task")) {
        std::ifstream children(fs::path("/proc/self/task") / task / "children");
        std::string listed;
        std::getline(children, listed);
        EXPECT_EQ(listed, "") << "task " << task;
    }
}

}  // namespace
}  // namespace CodeSigning
