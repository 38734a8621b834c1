// Starts the dulcrow.Test application shell and asks it to quit.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

/// Whether `pid` comes to wait in sigwait (the kernel's rt_sigtimedwait)
/// within the tests' patience.
bool waitsForASignal(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path);
        long number = -1;
        if (file >> number && number == SYS_rt_sigtimedwait) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(TestApplication, RunsUntilAskedToQuitThenExitsCleanly) {
    // The request to quit is held back (blocked) from the start, so sending it
    // at once cannot race with the application setting up its main loop; the
    // application must still receive it and end its loop by itself.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &quit);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char name[] = "dulcrow.Test";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, DULCROW_TEST_PATH, nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);

    // Running, and waiting for the request in its main loop: nobody asked it
    // to quit. An application that ends by itself never gets there.
    EXPECT_TRUE(waitsForASignal(pid));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
