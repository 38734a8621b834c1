#include "FSModule/Foundation/Extensions/Foundation/Process.h"

#include <exception>

#include "Platform/Concurrency/Continuation.h"

namespace ZKFoundation {

Concurrency::Task<std::int32_t> run(std::shared_ptr<Foundation::Process> process) {
    auto launch = [process](Concurrency::CheckedContinuation<std::int32_t> continuation) {
        // Installed before the launch, so a child that ends at once is still
        // seen.
        process->setTerminationHandler([continuation](Foundation::Process& ended) {
            continuation.resume(ended.terminationStatus());
        });
        try {
            process->run();
        } catch (...) {
            // The handler can no longer run; drop it (and its continuation).
            process->setTerminationHandler(nullptr);
            continuation.resume(std::current_exception());
        }
    };
    // Made outside the co_await expression: g++ 12 destroys call arguments
    // with destructors in it twice when the task resumes on another thread.
    auto ended = Concurrency::withCheckedThrowingContinuation<std::int32_t>(std::move(launch));
    const std::int32_t status = co_await std::move(ended);
    co_return status;
}

}  // namespace ZKFoundation
