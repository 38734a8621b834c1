#pragma once
// Waiting in tests for state that has no event to wait on: files and
// processes of other programs, counts another task changes after the last
// event a test can see. Polls until a deadline; never orders events.

#include <chrono>
#include <thread>

namespace VornexTest {

// Waits in tests are bounded only so that a broken build fails instead of
// hanging; no test relies on the bound for ordering.
inline constexpr auto patience = std::chrono::seconds(20);

/// Whether `condition` holds within the patience, checked every `interval`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace VornexTest
