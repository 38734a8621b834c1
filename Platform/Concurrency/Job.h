#pragma once
// The record of one running task ("job"): its cancellation state and handlers,
// its structured children, its task-local bindings, its priority and its
// executor preference. Every coroutine frame runs on behalf of exactly one job;
// the executor that resumes a frame makes that job current on its thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Concurrency {

class Executor;

/// Task priorities, ordered like the platform's.
enum class TaskPriority : std::uint8_t {
    background = 9,
    utility = 17,
    low = 17,
    medium = 21,
    userInitiated = 25,
    high = 25,
};

/// One binding of a task-local value; bindings form an immutable list that
/// child and unstructured tasks share with their creator.
struct TaskLocalBinding {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const TaskLocalBinding> next;
};

class Job : public std::enable_shared_from_this<Job> {
public:
    /// A cancellation handler installed on a job. It lives in the frame that
    /// installed it; the job runs it at most once.
    class CancellationHandler {
    public:
        explicit CancellationHandler(std::function<void()> body) : body_(std::move(body)) {}
        /// Runs the body directly (for a job that was already cancelled).
        void run() { body_(); }

    private:
        friend class Job;
        std::function<void()> body_;
        bool running_ = false;  // guarded by the job's mutex
    };

    struct Options {
        std::optional<TaskPriority> priority;
        std::shared_ptr<const TaskLocalBinding> locals;
        Executor* preferredExecutor = nullptr;
    };

    explicit Job(Options options);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    /// Marks the job cancelled, runs its installed handlers (on this thread)
    /// and cancels its structured children. Only the first call does anything.
    void cancel();

    /// Installs `handler`. Returns false, installing nothing, when the job is
    /// already cancelled: the caller then runs the handler itself, at once.
    bool addCancellationHandler(CancellationHandler& handler);

    /// Removes `handler`; when another thread is running it, waits until it has
    /// returned, so the handler never runs after this call.
    void removeCancellationHandler(CancellationHandler& handler);

    /// Structured children (task-group children) are cancelled with their
    /// parent. A child added to a cancelled job is cancelled at once.
    void addChild(const std::shared_ptr<Job>& child);
    void removeChild(const Job* child);

    std::optional<TaskPriority> priority() const noexcept { return options_.priority; }
    Executor* preferredExecutor() const noexcept { return options_.preferredExecutor; }

    /// The job's current task-local bindings. Only the job's own code changes
    /// them (bindings are scoped by its frames), so no lock is needed.
    const std::shared_ptr<const TaskLocalBinding>& locals() const noexcept { return options_.locals; }
    void setLocals(std::shared_ptr<const TaskLocalBinding> locals) noexcept { options_.locals = std::move(locals); }

private:
    Options options_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable handlerFinished_;
    std::vector<CancellationHandler*> handlers_;
    std::vector<std::weak_ptr<Job>> children_;
};

/// The job whose code runs on this thread, or null outside the task runtime.
Job* currentJob() noexcept;

/// A strong reference to the current job (null outside the task runtime).
std::shared_ptr<Job> currentJobReference();

/// Whether the current task is cancelled (false outside the task runtime).
bool isCancelled() noexcept;

/// The current task's priority, if it has one.
std::optional<TaskPriority> currentPriority() noexcept;

/// The runtime's cancellation error: ends a cancelled sleep and timed waits.
struct CancellationError : std::exception {
    const char* what() const noexcept override { return "CancellationError"; }
};

/// Throws `CancellationError` when the current task is cancelled.
void checkCancellation();

}  // namespace Concurrency
