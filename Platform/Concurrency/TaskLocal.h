#pragma once
// Task-local values: bound for the scope of an asynchronous body, visible to
// everything that body runs in its task, inherited by child tasks and
// unstructured tasks created inside it, not by detached tasks.

#include <memory>
#include <type_traits>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/Task.h"

namespace Concurrency {

namespace detail {
template <class>
inline constexpr bool IsTask = false;
template <class T>
inline constexpr bool IsTask<Task<T>> = true;
}  // namespace detail

template <class T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue = T{}) : defaultValue_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    /// The innermost binding of the current task, or the default value.
    const T& get() const noexcept {
        if (Job* job = currentJob()) {
            for (const TaskLocalBinding* binding = job->locals().get(); binding; binding = binding->next.get()) {
                if (binding->key == this) {
                    return *static_cast<const T*>(binding->value.get());
                }
            }
        }
        return defaultValue_;
    }

    /// Binds `value` while `body()` (a callable returning Task<R>) runs.
    template <class Body>
    Task<detail::TaskValueOf<Body>> withValue(T value, Body body) const {
        Job* job = currentJob();
        Base::precondition(job != nullptr, "TaskLocal bound outside a task");
        auto saved = job->locals();
        job->setLocals(std::make_shared<const TaskLocalBinding>(
            TaskLocalBinding{this, std::make_shared<const T>(std::move(value)), saved}));
        struct Restore {
            Job* job;
            std::shared_ptr<const TaskLocalBinding> saved;
            ~Restore() { job->setLocals(std::move(saved)); }
        } restore{job, std::move(saved)};
        co_return co_await body();
    }

    /// Binds `value` while the synchronous `body()` runs and returns its
    /// result. Outside a task there is nothing to bind to: `body()` then runs
    /// with the default value in force.
    template <class Body>
        requires(!detail::IsTask<std::invoke_result_t<Body&>>)
    std::invoke_result_t<Body&> withValue(T value, Body&& body) const {
        Job* job = currentJob();
        if (job == nullptr) {
            return body();
        }
        auto saved = job->locals();
        job->setLocals(std::make_shared<const TaskLocalBinding>(
            TaskLocalBinding{this, std::make_shared<const T>(std::move(value)), saved}));
        struct Restore {
            Job* job;
            std::shared_ptr<const TaskLocalBinding> saved;
            ~Restore() { job->setLocals(std::move(saved)); }
        } restore{job, std::move(saved)};
        return body();
    }

private:
    T defaultValue_;
};

}  // namespace Concurrency
