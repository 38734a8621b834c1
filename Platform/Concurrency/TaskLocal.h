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
    /// a frame that binds around its own awaits. The scope holds the value
    /// and the binding itself (nothing is allocated); it lives in that frame,
    /// and scopes of one task end in the reverse order of their making. Child
    /// and unstructured tasks made inside it get copies of what it bound.
    /// Outside a task there is nothing to bind to and the scope does nothing.
    class [[nodiscard]] Scope {
    public:
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            if (job_ != nullptr) {
                job_->exchangeLocals(std::move(binding_.next));
            }
        }

        /// The value this scope bound, alive as long as the scope; null
        /// outside a task, where nothing was bound.
        const T* value() const noexcept { return job_ != nullptr ? &value_ : nullptr; }

    private:
        friend class TaskLocal;
        Scope(Job* job, const TaskLocal* key, T&& value) : job_(job), value_(std::move(value)) {
            if (job_ == nullptr) {
                return;
            }
            binding_.key = key;
            // Pointers that own nothing: the scope outlives every use by its
            // task, and tasks that could outlive it get copies.
            binding_.value = std::shared_ptr<const void>(std::shared_ptr<const void>(), &value_);
            binding_.copy = &copyOntoHeap;
            binding_.next = job_->exchangeLocals(
                std::shared_ptr<const TaskLocalBinding>(std::shared_ptr<const TaskLocalBinding>(), &binding_));
        }

        Job* job_;
        T value_;
        TaskLocalBinding binding_;
    };

    Scope bind(T value) const { return Scope(currentJob(), this, std::move(value)); }

    /// Binds `value` while `body()` (a callable returning Task<R>) runs.
    template <class Body>
    Task<detail::TaskValueOf<Body>> withValue(T value, Body body) const {
        Base::precondition(currentJob() != nullptr, "TaskLocal bound outside a task");
        const Scope scope = bind(std::move(value));
        co_return co_await body();
    }

private:
    // A copy of a scope's binding for tasks that may outlive the scope: the
    // binding and its value in one allocation. The binding's pointer to the
    // value owns nothing: the value lives exactly as long as the binding that
    // holds it, and is only reached through it.
    struct Node {
        Node(const void* key, std::shared_ptr<const TaskLocalBinding> next, T&& value)
            : binding{key, nullptr, std::move(next)}, value(std::move(value)) {
            binding.value = std::shared_ptr<const void>(std::shared_ptr<const void>(), &this->value);
        }
        TaskLocalBinding binding;
        T value;
    };

    static std::shared_ptr<const TaskLocalBinding> copyOntoHeap(const TaskLocalBinding& binding,
                                                                std::shared_ptr<const TaskLocalBinding> next) {
        auto node = std::make_shared<Node>(binding.key, std::move(next), T(*static_cast<const T*>(binding.value.get())));
        const TaskLocalBinding* copy = &node->binding;
        return std::shared_ptr<const TaskLocalBinding>(std::move(node), copy);
    }

    T defaultValue_;
};

}  // namespace Concurrency
