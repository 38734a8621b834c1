// The asynchronous run of a process object: statuses, children that end at
// once, launch failures, many children at once, and no reaction to
// cancellation. The child is FoundationTestChild (tests/Platform/Foundation).

#include "FSModule/Foundation/Extensions/Foundation/Process.h"

#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "TaskErrors.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Concurrency::Task;
using Foundation::Pipe;
using Foundation::Process;
using Foundation::URL;

std::shared_ptr<Process> makeChild(std::vector<std::string> arguments) {
    auto process = Process::create();
    process->setExecutableURL(URL::fileURLWithPath(VORNEX_TEST_CHILD));
    process->setArguments(std::move(arguments));
    return process;
}

std::int32_t runChild(std::vector<std::string> arguments) {
    return Concurrency::runBlocking([arguments] { return ZKFoundation::run(makeChild(arguments)); });
}

TEST(ProcessRunTest, ReturnsTheStatusWithoutThrowing) {
    EXPECT_EQ(runChild({"exit", "3"}), 3);          // non-zero is a status, not an error
    EXPECT_EQ(runChild({"exit", "0"}), 0);          // ends at once after the launch
    EXPECT_EQ(runChild({"signal", "9"}), SIGKILL);  // the signal that ended it
}

TEST(ProcessRunTest, LaunchFailureThrowsAndLeavesNoHandler) {
    auto process = makeChild({});
    process->setExecutableURL(URL::fileURLWithPath("/nonexistent/vornex-child"));
    EXPECT_EQ(VornexTest::errorOf<Foundation::POSIXError>([process] { return ZKFoundation::run(process); }),
              Foundation::POSIXError(ENOENT));
    EXPECT_FALSE(process->terminationHandler());
}

TEST(ProcessRunTest, ManyChildrenAtOnceEachReturnTheirOwnStatus) {
    constexpr int count = 32;
    const auto statuses = Concurrency::runBlocking([]() -> Task<std::vector<std::int32_t>> {
        co_return co_await Concurrency::withTaskGroup<std::pair<int, std::int32_t>>(
            [](auto& group) -> Task<std::vector<std::int32_t>> {
                for (int index = 0; index < count; ++index) {
                    group.addTask([index]() -> Task<std::pair<int, std::int32_t>> {
                        // Made before the await (see DiskImage.cpp on g++ 12).
                        auto running = ZKFoundation::run(makeChild({"exit", std::to_string(index)}));
                        const std::int32_t status = co_await std::move(running);
                        co_return std::pair {index, status};
                    });
                }
                std::vector<std::int32_t> result(count, -1);
                for (int done = 0; done < count; ++done) {
                    const auto next = co_await group.next();
                    result[next->first] = next->second;
                }
                co_return result;
            });
    });
    for (int index = 0; index < count; ++index) {
        EXPECT_EQ(statuses[index], index);
    }
}

TEST(ProcessRunTest, CancellingTheCallerDoesNotEndTheWait) {
    auto process = makeChild({"echo"});
    auto input = Pipe::create();
    auto output = Pipe::create();
    process->setStandardInput(input);
    process->setStandardOutput(output);
    auto handle = Concurrency::spawnDetached([process] { return ZKFoundation::run(process); });
    // Once the child echoes a byte it has been launched, so the task waits
    // in `run`.
    const char byte = 'x';
    ASSERT_EQ(::write(input->fileHandleForWriting()->fileDescriptor(), &byte, 1), 1);
    char echoed = 0;
    ASSERT_EQ(::read(output->fileHandleForReading()->fileDescriptor(), &echoed, 1), 1);
    handle.cancel();
    input->fileHandleForWriting()->close();
    EXPECT_EQ(handle.waitBlocking().get(), 0);
}

}  // namespace
