#pragma once
// Task-local values: bound for the scope of an asynchronous body, visible to
// everything that body runs in its task, inherited by child tasks and
// unstructured tasks created inside it, not by detached tasks.

#include <memory>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/Task.h"

namespace Concurrency {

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

    /// Binds `value` in the running task until the returned scope ends: for
    /// a frame that binds around its own awaits. The scope lives in that
    /// frame, and scopes of one task end in the reverse order of their
    /// making. Outside a task there is nothing to bind to and the scope does
    /// nothing.
    class [[nodiscard]] Scope {
    public:
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            if (job_ != nullptr) {
                job_->setLocals(std::move(saved_));
            }
        }

    private:
        friend class TaskLocal;
        Scope(Job* job, std::shared_ptr<const TaskLocalBinding> saved) : job_(job), saved_(std::move(saved)) {}
        Job* job_;
        std::shared_ptr<const TaskLocalBinding> saved_;
    };

    Scope bind(T value) const {
        Job* job = currentJob();
        if (job == nullptr) {
            return Scope(nullptr, nullptr);
        }
        auto saved = job->locals();
        job->setLocals(makeBinding(std::move(value), saved));
        return Scope(job, std::move(saved));
    }

    /// Binds `value` while `body()` (a callable returning Task<R>) runs.
    template <class Body>
    Task<detail::TaskValueOf<Body>> withValue(T value, Body body) const {
        Base::precondition(currentJob() != nullptr, "TaskLocal bound outside a task");
        const Scope scope = bind(std::move(value));
        co_return co_await body();
    }

private:
    // The binding and its value in one allocation. The binding's pointer to
    // the value owns nothing: the value lives exactly as long as the binding
    // that holds it, and is only reached through it.
    struct Node {
        Node(const void* key, std::shared_ptr<const TaskLocalBinding> next, T&& value)
            : binding{key, nullptr, std::move(next)}, value(std::move(value)) {
            binding.value = std::shared_ptr<const void>(std::shared_ptr<const void>(), &this->value);
        }
        TaskLocalBinding binding;
        T value;
    };

    std::shared_ptr<const TaskLocalBinding> makeBinding(T value, std::shared_ptr<const TaskLocalBinding> next) const {
        auto node = std::make_shared<Node>(this, std::move(next), std::move(value));
        const TaskLocalBinding* binding = &node->binding;
        return std::shared_ptr<const TaskLocalBinding>(std::move(node), binding);
    }

    T defaultValue_;
};

}  // namespace Concurrency
