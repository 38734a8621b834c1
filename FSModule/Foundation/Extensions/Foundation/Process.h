#pragma once
// The asynchronous `run()` of a process object: launch the configured child
// and suspend until it has ended.

#include <cstdint>
#include <memory>

#include "Platform/Concurrency/Task.h"
#include "Platform/Foundation/Process.h"

namespace ZKFoundation {

/// Launches `process` (configured beforehand: executable, arguments, standard
/// streams) and returns the child's termination status: its exit status, or
/// the signal that ended it. A non-zero status is not an error here.
///
/// Suspends the calling task until the child has ended; it resumes on its own
/// executor. Sets the process object's termination handler and nothing else.
/// A launch failure is thrown unchanged (`Foundation::POSIXError`); then no
/// handler is left waiting. No time-out, and cancelling the calling task does
/// not end the wait: a child that never ends keeps the caller suspended.
Concurrency::Task<std::int32_t> run(std::shared_ptr<Foundation::Process> process);

}  // namespace ZKFoundation
