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

    /// A binding begun and ended by hand, of a value that lives elsewhere:
    /// for an awaitable that binds while the body it awaits runs and ends the
    /// binding when its awaiter resumes (a frame binding around its own
    /// awaits uses `Scope`). Nothing is allocated or copied. The value must
    /// outlive the binding; bindings of one task end in the reverse order of
    /// their beginning, and a binding ends in the task that began it. Outside
    /// a task there is nothing to bind to and `begin` does nothing. Child and
    /// unstructured tasks made while it is in force get copies of the value.
    class Binding {
    public:
        Binding() noexcept = default;
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;
        ~Binding() { end(); }

        /// Binds `value` for `key` in the running task.
        void begin(const TaskLocal& key, const T& value) {
            Base::precondition(job_ == nullptr, "TaskLocal binding begun twice");
            job_ = currentJob();
            if (job_ == nullptr) {
                return;
            }
            binding_.key = &key;
            // Pointers that own nothing: the binding outlives every use by
            // its task, and tasks that could outlive it get copies.
            binding_.value = std::shared_ptr<const void>(std::shared_ptr<const void>(), &value);
            binding_.copy = &copyOntoHeap;
            binding_.next = job_->exchangeLocals(
                std::shared_ptr<const TaskLocalBinding>(std::shared_ptr<const TaskLocalBinding>(), &binding_));
        }

        /// Ends the binding; the task's previous bindings are in force again.
        void end() noexcept {
            if (job_ != nullptr) {
                job_->exchangeLocals(std::move(binding_.next));
                job_ = nullptr;
            }
        }

        /// Whether `begin` bound something that has not ended yet.
        bool active() const noexcept { return job_ != nullptr; }

    private:
        Job* job_ = nullptr;
        TaskLocalBinding binding_;
    };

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

        /// The value this scope bound, alive as long as the scope; null
        /// outside a task, where nothing was bound.
        const T* value() const noexcept { return binding_.active() ? &value_ : nullptr; }

    private:
        friend class TaskLocal;
        Scope(const TaskLocal& key, T&& value) : value_(std::move(value)) { binding_.begin(key, value_); }

        T value_;
        Binding binding_;  // after the value: it ends first
    };

    Scope bind(T value) const { return Scope(*this, std::move(value)); }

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
