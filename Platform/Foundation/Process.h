#pragma once
// `Process`: a child process, configured, launched once and watched until it
// ends, as the platform's process object does it.
//
// Set the executable, the arguments and the standard streams, optionally a
// termination handler, then call `run()`. The child gets the executable's path
// as argv[0], this process's environment and working directory, default signal
// dispositions and an empty signal mask, and no descriptor but its three
// standard ones: each is inherited, a given file handle, or one end of a pipe
// (the reading end for standard input, the writing end for the others). After
// a successful launch the process object closes its caller's copy of a pipe's
// end that went to the child, so the other end sees the end of the data once
// the child (and whatever it passed the descriptor on to) has closed it.
//
// Each launched child has a thread of its own that waits for it, reaps it (no
// zombie is left) and then calls the termination handler on that thread. The
// process object stays alive until its handler has returned.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/FileHandle.h"
#include "Platform/Foundation/URL.h"

namespace Foundation {

class Process : public std::enable_shared_from_this<Process> {
    struct Key {};

public:
    /// What a standard stream of the child is: inherited from this process
    /// (std::monostate, the default), a file handle, or a pipe.
    using Stream = std::variant<std::monostate, std::shared_ptr<FileHandle>, std::shared_ptr<Pipe>>;
    using TerminationHandler = std::function<void(Process&)>;

    /// A new, unlaunched process object.
    static std::shared_ptr<Process> create() { return std::make_shared<Process>(Key{}); }
    explicit Process(Key) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Configuration; set before `run()`, from one thread.
    void setExecutableURL(URL url) { executableURL_ = std::move(url); }
    const std::optional<URL>& executableURL() const { return executableURL_; }
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    const std::vector<std::string>& arguments() const { return arguments_; }
    void setStandardInput(Stream stream) { standardInput_ = std::move(stream); }
    void setStandardOutput(Stream stream) { standardOutput_ = std::move(stream); }
    void setStandardError(Stream stream) { standardError_ = std::move(stream); }
    const Stream& standardInput() const { return standardInput_; }
    const Stream& standardOutput() const { return standardOutput_; }
    const Stream& standardError() const { return standardError_; }

    /// Runs once, on the child's waiting thread, after the child has ended and
    /// been reaped; then the process object lets go of it. A handler set after
    /// that never runs. Any thread.
    void setTerminationHandler(TerminationHandler handler);
    TerminationHandler terminationHandler() const;

    /// Launches the child. Throws `POSIXError` when it cannot be started (the
    /// executable is missing or not executable, a stream's handle is closed, no
    /// thread or process can be made); then no child exists and the
    /// termination handler never runs. Launching twice, or without an
    /// executable, is a fatal stop.
    void run();

    /// True from a successful launch until the child has been reaped. Any thread.
    bool isRunning() const;

    /// The child's process id; 0 before launch. Any thread.
    pid_t processIdentifier() const;

    /// The exit status of a child that exited, or the number of the signal
    /// that ended it. Asking before the child has ended is a fatal stop. Any
    /// thread.
    std::int32_t terminationStatus() const;

private:
    enum class State { notLaunched, running, terminated };

    void waitForTermination(pid_t pid);

    std::optional<URL> executableURL_;
    std::vector<std::string> arguments_;
    Stream standardInput_;
    Stream standardOutput_;
    Stream standardError_;

    mutable std::mutex mutex_;
    State state_ = State::notLaunched;
    pid_t pid_ = 0;
    std::int32_t status_ = 0;
    TerminationHandler terminationHandler_;
};

}  // namespace Foundation
