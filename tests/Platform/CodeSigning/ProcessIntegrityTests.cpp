#include "Platform/CodeSigning/ProcessIntegrity.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CodeSigning/Identity.h"

namespace CodeSigning {
namespace {

namespace fs = std::filesystem;

// A child of this process, forked (so running this program's anchored code),
// that shapes itself, reports the thread a test may trace, connects and
// waits. `accepted` is this process's end of its connection.
class Subject {
public:
    // What the child does before it connects: the number returned is the
    // thread to trace (0 for the child's only thread), or -1 for failure.
    using Shape = std::function<pid_t()>;

    Subject(const fs::path& socketPath, const Shape& shape) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unlink(socketPath.c_str());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            pid_t thread = shape();
            if (thread == 0) {
                thread = static_cast<pid_t>(syscall(SYS_gettid));
            }
            const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (thread < 0 || connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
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
        // A tracer on the reported thread, whether it is the only one (whose
        // status the process's own answers for) or one of several.
        ASSERT_EQ(ptrace(PTRACE_SEIZE, subject.thread(), nullptr, nullptr), 0) << what;
        for (const auto reading : {MapsReading::query, MapsReading::text}) {
            EXPECT_FALSE(runsOnlyAnchoredCode(*process, reading)) << what << ", traced";
        }
    }
}

}  // namespace
}  // namespace CodeSigning
