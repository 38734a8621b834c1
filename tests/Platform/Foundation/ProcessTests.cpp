// The process object: launching, statuses, standard streams, descriptor and
// signal hygiene of the child, and reaping. The child is FoundationTestChild.

#include "Platform/Foundation/POSIXError.h"
#include "Platform/Foundation/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using Foundation::Data;
using Foundation::FileHandle;
using Foundation::Pipe;
using Foundation::POSIXError;
using Foundation::Process;
using Foundation::URL;

namespace fs = std::filesystem;

// Runs real child processes and checks what the process object reports and what it leaves behind.
// A test configures a child, attaches pipes or file handles, sets a termination handler and only
// then calls run(); the handler passes the status to the waiting test through a promise. Where a
// child reads standard input, the test must close its own write end before it waits for the end of
// the output. Checks for leaks and zombies inspect the test process itself, through /proc/self/fd
// and waitpid.
std::shared_ptr<Process> makeChild(std::vector<std::string> arguments) {
    auto process = Process::create();
    process->setExecutableURL(URL::fileURLWithPath(VORNEX_TEST_CHILD));
    process->setArguments(std::move(arguments));
    return process;
}

// Launches `process` and blocks until its termination handler has run;
// returns the status the handler saw.
std::int32_t runAndWait(const std::shared_ptr<Process>& process) {
    // Shared with the handler so that the promise outlives set_value even if this thread wakes
    // first and returns. The helper sets the handler itself, so a test that needs its own has to
    // spell these steps out.
    auto ended = std::make_shared<std::promise<std::int32_t>>();
    process->setTerminationHandler([ended](Process& child) { ended->set_value(child.terminationStatus()); });
    process->run();
    return ended->get_future().get();
}

// Absent data and empty data both become "". Tests that care about the difference compare with
// std::nullopt directly.
std::string text(const std::optional<Data>& data) {
    return data ? std::string(data->begin(), data->end()) : std::string();
}

std::shared_ptr<FileHandle> nullDevice() { return FileHandle::forWritingTo(URL::fileURLWithPath("/dev/null")); }

// The count includes the descriptor that the directory iterator holds open, so only the difference
// between two counts means anything.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// ECHILD means the pid is no longer a child to wait for. A running child gives 0, and a zombie
// gives its pid and is reaped by this very call, so the question should be asked once.
bool isReaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(ProcessTest, TerminationStatusIsTheExitStatusOrTheEndingSignal) {
    struct Case {
        std::vector<std::string> arguments;
        std::int32_t status;
    };
    // An exit status and a signal number share one value: {"exit", "3"} gives 3 and {"signal",
    // "9"} gives 9, so the number alone does not tell which kind of ending it was.
    const Case cases[] = {
        {{"exit", "0"}, 0},        {{"exit", "3"}, 3},         {{"exit", "255"}, 255},
        {{"signal", "9"}, SIGKILL}, {{"signal", "15"}, SIGTERM},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.arguments[0] + " " + testCase.arguments[1]);
        auto process = makeChild(testCase.arguments);
        auto calls = std::make_shared<std::atomic<int>>(0);
        EXPECT_EQ(process->processIdentifier(), 0);
        EXPECT_FALSE(process->isRunning());
        auto ended = std::make_shared<std::promise<std::int32_t>>();
        process->setTerminationHandler([ended, calls](Process& child) {
            // Counted before set_value, so the count is already visible once get() returns below.
            ++*calls;
            ended->set_value(child.terminationStatus());
        });
        process->run();
        EXPECT_EQ(ended->get_future().get(), testCase.status);
        EXPECT_EQ(process->terminationStatus(), testCase.status);
        EXPECT_FALSE(process->isRunning());
        EXPECT_EQ(*calls, 1);
        EXPECT_GT(process->processIdentifier(), 0);
        EXPECT_TRUE(isReaped(process->processIdentifier())) << "the child must not be left a zombie";
    }
}

TEST(ProcessTest, LaunchFailureThrowsAndLeavesNoChild) {
    // The process id in the name keeps test runs at the same time out of each other's directory.
    const fs::path scratch = fs::temp_directory_path() / ("vornex-process-test-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const fs::path notExecutable = scratch / "not-executable";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    // Without any execute bit, exec is denied even to root, so the EACCES case does not depend on
    // who runs the tests.
    fs::permissions(notExecutable, fs::perms(0644));
    auto closed = nullDevice();
    closed->close();

    struct Case {
        const char* name;
        std::shared_ptr<Process> process;
        int error;
    };
    auto missing = makeChild({});
    missing->setExecutableURL(URL::fileURLWithPath((scratch / "missing").string()));
    auto denied = makeChild({});
    denied->setExecutableURL(URL::fileURLWithPath(notExecutable.string()));
    // The executable and arguments are good here; the closed output handle is the single cause of
    // the failure.
    auto closedStream = makeChild({"exit", "0"});
    closedStream->setStandardOutput(closed);
    const Case cases[] = {{"missing", missing, ENOENT}, {"not executable", denied, EACCES},
                          {"closed handle", closedStream, EBADF}};
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto called = std::make_shared<std::atomic<bool>>(false);
        testCase.process->setTerminationHandler([called](Process&) { *called = true; });
        try {
            testCase.process->run();
            // Reached only if run() returns normally; without it a launch that succeeded would
            // pass unnoticed.
            ADD_FAILURE() << "launched";
        } catch (const POSIXError& error) {
            EXPECT_EQ(error.code(), testCase.error);
        }
        // After a failed launch the object must look as it did before run(): not running, process
        // id 0, handler not called.
        EXPECT_FALSE(testCase.process->isRunning());
        EXPECT_EQ(testCase.process->processIdentifier(), 0);
        EXPECT_FALSE(*called);
    }
    fs::remove_all(scratch);
}

TEST(ProcessTest, ChildGetsOnlyItsThreeStandardDescriptors) {
    // Opened without close-on-exec, as careless code elsewhere might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    int strayPipe[2];
    ASSERT_EQ(::pipe(strayPipe), 0);

    auto process = makeChild({"descriptors"});
    auto output = Pipe::create();
    process->setStandardInput(nullDevice());
    process->setStandardOutput(output);
    process->setStandardError(nullDevice());
    // Waiting before reading works because the output is six bytes and fits in the pipe. The child
    // leaves out the descriptor it uses for the listing itself.
    EXPECT_EQ(runAndWait(process), 0);
    EXPECT_EQ(text(output->fileHandleForReading()->readToEnd()), "0\n1\n2\n");

    ::close(stray);
    ::close(strayPipe[0]);
    ::close(strayPipe[1]);
}

TEST(ProcessTest, StandardStreamsTakePipesAndFileHandles) {
    // Standard input from a pipe, standard output to a pipe.
    auto echo = makeChild({"echo"});
    auto input = Pipe::create();
    auto output = Pipe::create();
    echo->setStandardInput(input);
    echo->setStandardOutput(output);
    auto echoEnded = std::make_shared<std::promise<std::int32_t>>();
    echo->setTerminationHandler([echoEnded](Process& child) { echoEnded->set_value(child.terminationStatus()); });
    echo->run();
    const std::string message = "through the child\n";
    // The 18 bytes fit in the pipe, so this write completes whether or not the child has started
    // reading.
    ASSERT_EQ(::write(input->fileHandleForWriting()->fileDescriptor(), message.data(), message.size()),
              static_cast<ssize_t>(message.size()));
    // The child copies until it sees the end of its input. With this end left open it would never
    // exit, and readToEnd below would block for ever.
    input->fileHandleForWriting()->close();
    EXPECT_EQ(text(output->fileHandleForReading()->readToEnd()), message);
    EXPECT_EQ(echoEnded->get_future().get(), 0);

    // Standard output to a file.
    const fs::path file = fs::temp_directory_path() / ("vornex-process-out-" + std::to_string(::getpid()));
    // Made empty beforehand, so the size checked later is just what the child wrote.
    std::ofstream(file).close();
    auto toFile = makeChild({"emit", "10"});
    toFile->setStandardOutput(FileHandle::forWritingTo(URL::fileURLWithPath(file.string())));
    EXPECT_EQ(runAndWait(toFile), 0);
    EXPECT_EQ(fs::file_size(file), 10u);
    fs::remove(file);

    // Nothing to read at all.
    auto silent = makeChild({"exit", "0"});
    auto empty = Pipe::create();
    silent->setStandardOutput(empty);
    EXPECT_EQ(runAndWait(silent), 0);
    // Compared without text(), which would hide the difference between no data and an empty block.
    EXPECT_EQ(empty->fileHandleForReading()->readToEnd(), std::nullopt);
}

TEST(ProcessTest, OutputLargerThanThePipeIsReadWhileTheChildRuns) {
    // 4 MiB is far more than a pipe holds (64 KiB by default on Linux), so the child blocks in
    // write until someone reads.
    constexpr std::size_t size = 4 * 1024 * 1024;
    auto process = makeChild({"emit", std::to_string(size)});
    auto output = Pipe::create();
    process->setStandardOutput(output);
    auto read = std::make_shared<std::promise<std::optional<Data>>>();
    // Has to start before runAndWait: otherwise the child would wait for a reader and this thread
    // for the child. An error travels through the promise and is thrown again by get().
    output->fileHandleForReading()->readToEndInBackground([read](std::optional<Data> data, std::exception_ptr error) {
        if (error) {
            read->set_exception(error);
        } else {
            read->set_value(std::move(data));
        }
    });
    EXPECT_EQ(runAndWait(process), 0);
    const std::optional<Data> data = read->get_future().get();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), size);
    for (std::size_t index : {std::size_t {0}, std::size_t {65536 + 7}, size - 1}) {
        // The child writes a 65536-byte block over and over, and the alphabet restarts with each
        // block. Index 65543 is thus offset 7, 'h'; the last byte is offset 65535, and 65535 % 26
        // = 15 gives 'p'.
        EXPECT_EQ((*data)[index], 'a' + (index % 65536) % 26) << index;
    }
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
    // A daemon ignores SIGPIPE and threads block signals; none of that may
    // reach the tools it starts.
    struct sigaction ignore {};
    // An ignored signal and the signal mask both survive exec, unlike installed handlers, so the
    // launch has to reset them. The old settings are put back at the end because later tests share
    // this process.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

    auto process = makeChild({"signals"});
    auto output = Pipe::create();
    process->setStandardOutput(output);
    EXPECT_EQ(runAndWait(process), 0);
    EXPECT_EQ(text(output->fileHandleForReading()->readToEnd()), "blocked 0 ignored 0");

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ProcessTest, RunningChildrenLeavesNoDescriptorBehind) {
    // Warm up whatever the first launch sets up once.
    EXPECT_EQ(runAndWait(makeChild({"exit", "0"})), 0);
    const std::size_t before = openDescriptorCount();
    // Twenty rounds make even one descriptor lost per launch show up as a difference of 20.
    for (int round = 0; round < 20; ++round) {
        auto process = makeChild({"echo"});
        auto input = Pipe::create();
        auto output = Pipe::create();
        process->setStandardInput(input);
        process->setStandardOutput(output);
        auto errors = nullDevice();
        process->setStandardError(errors);
        auto ended = std::make_shared<std::promise<std::int32_t>>();
        process->setTerminationHandler([ended](Process& child) { ended->set_value(child.terminationStatus()); });
        process->run();
        input->fileHandleForWriting()->close();
        // Also depends on the parent's copy of the output's write end being closed; while that is
        // open, the read would see no end.
        EXPECT_EQ(output->fileHandleForReading()->readToEnd(), std::nullopt);
        EXPECT_EQ(ended->get_future().get(), 0);
        // The caller's own ends; the process object closed the child's ends.
        output->fileHandleForReading()->close();
        errors->close();
        EXPECT_EQ(input->fileHandleForReading()->fileDescriptor(), -1);
        EXPECT_EQ(output->fileHandleForWriting()->fileDescriptor(), -1);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
