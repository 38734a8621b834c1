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

/// One binding of a task-local value; bindings form an immutable list, most
/// recent first.
///
/// A task binds a value inside the scope that binds it (TaskLocal.h), with no
/// allocation: such a binding is owned by nothing (the list's pointer to it
/// counts no reference) and has `copy`, which makes a binding of the heap with
/// the same key, value and given `next`. The task's own list may point into
/// its scopes, which end in the reverse order of their making. A task that
/// may outlive a scope of its creator (a child or an unstructured task) gets
/// `inheritedLocals(...)`: the scopes' bindings copied, the heap's shared.
/// A heap binding's `next` is always of the heap.
struct TaskLocalBinding {
    const void* key = nullptr;
    std::shared_ptr<const void> value;
    std::shared_ptr<const TaskLocalBinding> next;
    std::shared_ptr<const TaskLocalBinding> (*copy)(const TaskLocalBinding& binding,
                                                    std::shared_ptr<const TaskLocalBinding> next) = nullptr;
};

/// `locals` with every binding that lives in a scope copied onto the heap:
/// what a new child or unstructured task starts with.
std::shared_ptr<const TaskLocalBinding> inheritedLocals(const std::shared_ptr<const TaskLocalBinding>& locals);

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

    /// The job's current task-local bindings. Only the job's own code reads
    /// and changes them (bindings are scoped by its frames), so no lock is
    /// needed; a task made by the job's code starts with `inheritedLocals`
    /// of them.
    const std::shared_ptr<const TaskLocalBinding>& locals() const noexcept { return options_.locals; }
    /// Makes `locals` the job's bindings and returns the previous ones.
    std::shared_ptr<const TaskLocalBinding> exchangeLocals(std::shared_ptr<const TaskLocalBinding> locals) noexcept {
        std::swap(options_.locals, locals);
        return locals;
    }

private:
    Options options_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable handlerFinished_;
    std::vector<CancellationHandler*> handlers_;
    std::vector<std::weak_ptr<Job>> children_;
};

namespace detail {

/// What runs on a thread: the job and the executor running it.
struct ExecutionContext {
    Job* job = nullptr;
    Executor* executor = nullptr;
};

/// The context of the calling thread; set only by executors. Inline: every
/// await and every task-local read asks for it.
inline ExecutionContext& currentContext() noexcept {
    thread_local ExecutionContext context;
    return context;
}

}  // namespace detail

/// The job whose code runs on this thread, or null outside the task runtime.
inline Job* currentJob() noexcept { return detail::currentContext().job; }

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
