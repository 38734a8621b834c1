// Linked into the test programs whose cases hold a CTest resource lock
// (vornex_test's RESOURCE_LOCK, compiled once per lock name given as
// VORNEX_MACHINE_LOCK). CTest keeps such cases apart only within one run; two
// runs on one machine (two checkouts, or two ctest invocations) would still
// meet on the machine's loop devices and /dev nodes, where a device name that
// one test has just freed is handed at once to the other's attach. Each case
// therefore also holds an exclusive flock on /tmp/vornex-NAME.lock (NAME with
// dashes) for its whole run; the kernel drops it when the process ends,
// however it ends.
//
// The lock is taken before the first test runs, not while GoogleTest only
// lists the cases (the build does that). A death test's child, started again
// from the same program, finds the lock taken by its parent in the
// environment and does not wait for it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* heldVariable = "VORNEX_MACHINE_LOCK_HELD";

class MachineLock : public ::testing::Environment {
public:
    explicit MachineLock(std::string name) : name_(std::move(name)) {}

    void SetUp() override {
        if (std::getenv(heldVariable) != nullptr) {
            return;  // held by the process that started this one
        }
        std::string file = name_;
        for (char& c : file) {
            if (c == '_') {
                c = '-';
            }
        }
        const std::string path = "/tmp/vornex-" + file + ".lock";
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            std::cerr << "cannot open " << path << " (" << std::strerror(errno)
                      << "); running without the machine-wide lock " << name_ << "\n";
            return;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            std::cerr << "waiting for " << path << ", held by a test of another run\n";
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        ::setenv(heldVariable, name_.c_str(), 1);
    }

    void TearDown() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    std::string name_;
    int fd_ = -1;
};

[[maybe_unused]] ::testing::Environment* const machineLock =
    ::testing::AddGlobalTestEnvironment(new MachineLock(VORNEX_MACHINE_LOCK));

}  // namespace
