#pragma once
// Runs an asynchronous operation from a plain thread and gives back the error
// of type E it threw, or nothing when it succeeded.
//
// The error is caught inside the task and handed out as a value. Rethrowing it
// on the waiting thread instead would share the exception object between that
// thread and the pool thread that drops the task's last reference to it, and
// ThreadSanitizer cannot see the ordering that libstdc++'s (uninstrumented)
// reference count provides.

#include <optional>
#include <utility>

#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace VornexTest {

/// `operation` is a callable returning a Task; any error other than E passes
/// through.
template <class E, class Operation>
std::optional<E> errorOf(Operation operation) {
    return Concurrency::runBlocking([operation = std::move(operation)]() -> Concurrency::Task<std::optional<E>> {
        try {
            auto task = operation();
            (void)co_await std::move(task);
        } catch (const E& error) {
            co_return error;
        }
        co_return std::nullopt;
    });
}

}  // namespace VornexTest
