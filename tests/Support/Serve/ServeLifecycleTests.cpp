// Many mounts and unmounts in a row through the whole road with the same
// long-lived daemon and broker: each cycle serves a directory, reads a file
// through the mount and unmounts; nothing of the cycle may be left (mount,
// image, loop device, module program, vornex-serve), and the two services
// and this process end with the descriptors and threads they had, and the
// services' memory stays flat.
//
// VORNEX_LIFECYCLE_CYCLES sets the number of cycles: 200 by default, 20
// under a sanitizer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <sstream>

#include "DirectoryOperations.h"
#include "OpenDescriptors.h"
#include "ServedMount.h"
#include "Sanitizers.h"

namespace ServeTests {
namespace {

std::size_t cycles() {
    const char* text = std::getenv("VORNEX_LIFECYCLE_CYCLES");
    if (text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 0);
    }
    return Vornex::Testing::underSanitizer ? 20 : 200;
}

/// What a process holds: its descriptors, its threads and its resident
/// memory.
struct Holdings {
    VornexTest::OpenDescriptors descriptors;
    std::size_t threads = 0;
    std::size_t residentKiB = 0;
    bool running = false;  // the process was there, and not ended
};

/// What process `pid` holds; its pipes only when `pipes` is true.
Holdings holdingsOf(pid_t pid, bool pipes = true) {
    Holdings holdings;
    holdings.descriptors = VornexTest::openDescriptors(pid, pipes);
    holdings.threads = VornexTest::threadCount(pid);
    // A process that ends while its status is read fails the read (ESRCH),
    // which the stream reports by throwing: it is then not running.
    try {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                std::istringstream(line.substr(6)) >> holdings.residentKiB;
            } else if (line.starts_with("State:")) {
                holdings.running = line.find("Z (zombie)") == std::string::npos;
            }
        }
    } catch (const std::ios_base::failure&) {
        holdings.running = false;
    }
    return holdings;
}

std::string descriptorsAdded(const Holdings& before, const Holdings& now) {
    return VornexTest::descriptorsAdded(before.descriptors, now.descriptors);
}

class ServeLifecycle : public ServedMount {};

TEST_F(ServeLifecycle, MountsInARowLeaveNothingAndKeepTheServicesFlat) {
    const std::size_t count = cycles();
    const std::size_t warmUp = std::max<std::size_t>(1, count / 10);
    const fs::path source = road_->scratch() / "source";
    fs::create_directory(source);
    ASSERT_EQ(writeFile(source / "hello", "hello"), "close 0");
    const struct {
        const char* name;
        pid_t pid;
    } services[] = {{"daemon", road_->daemonPid()}, {"broker", road_->brokerPid()}};
    std::map<std::string, Holdings> warm;
    const Holdings selfBefore = holdingsOf(::getpid(), false);

    const auto started = std::chrono::steady_clock::now();
    for (std::size_t cycle = 0; cycle < count && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_NO_FATAL_FAILURE(serve(source));
        EXPECT_EQ(readFile(mountPoint_ / "hello"), "hello");
        ASSERT_NO_FATAL_FAILURE(unmountLeavingNothing());
        if (cycle + 1 == warmUp) {
            for (const auto& service : services) {
                warm[service.name] = holdingsOf(service.pid);
                ASSERT_TRUE(warm[service.name].running)
                    << "the " << service.name << " has ended\n" << ZKFSModule::Testing::readText(road_->log());
            }
        }
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << count << " cycles in " << elapsed << " s\n";
    ASSERT_FALSE(HasFailure()) << ZKFSModule::Testing::readText(road_->log());

    for (const auto& service : services) {
        SCOPED_TRACE(service.name);
        const Holdings& before = warm[service.name];
        Holdings after;
        ASSERT_TRUE(holdingsOf(service.pid).running)
            << "the " << service.name << " has ended\n" << ZKFSModule::Testing::readText(road_->log());
        // A connection or a worker of the last cycle may still be ending.
        EXPECT_TRUE(eventually([&] {
            after = holdingsOf(service.pid);
            return descriptorsAdded(before, after).empty() && after.descriptors.size() <= before.descriptors.size() &&
                   after.threads <= before.threads;
        })) << "descriptors added:\n"
            << descriptorsAdded(before, after) << "descriptors " << before.descriptors.size() << " -> "
            << after.descriptors.size() << ", threads " << before.threads << " -> " << after.threads;
        // Memory that grows with every cycle shows over the cycles after the
        // warm-up; what a run allocates once, or gives back late, stays
        // within the tolerance. AddressSanitizer keeps freed memory in its
        // quarantine and ThreadSanitizer's allocator and shadow memory grow
        // with the threads a run has seen, so under either the memory
        // figures say nothing about leaks.
        std::cout << service.name << ": resident " << before.residentKiB << " KiB after the warm-up, "
                  << after.residentKiB << " KiB after the last cycle\n";
        if (!Vornex::Testing::underSanitizer) {
            EXPECT_LE(after.residentKiB, before.residentKiB + before.residentKiB / 10 + 2048);
        }
    }
    // This process: ThreadSanitizer's symbolizer pipes come and go on their
    // own, so pipes are left out here.
    serve_.reset();
    Holdings self;
    EXPECT_TRUE(eventually([&] {
        self = holdingsOf(::getpid(), false);
        return descriptorsAdded(selfBefore, self).empty() && self.threads <= selfBefore.threads;
    })) << "descriptors added to this process:\n"
        << descriptorsAdded(selfBefore, self) << "threads " << selfBefore.threads << " -> " << self.threads;
}

}  // namespace
}  // namespace ServeTests
