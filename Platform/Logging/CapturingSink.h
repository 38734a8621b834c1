#pragma once
// A sink for tests: records every log line while it is installed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/Logging/Logger.h"

namespace Logging {

/// Installs itself as the process's sink when made and puts the previous sink
/// back when destroyed (nest them last-made, first-destroyed). Lines are
/// recorded, not printed. Every operation is thread-safe; lines logged after
/// destruction by threads still running go to the previous sink.
class CapturingSink {
public:
    CapturingSink();
    ~CapturingSink();
    CapturingSink(const CapturingSink&) = delete;
    CapturingSink& operator=(const CapturingSink&) = delete;

    /// The lines recorded so far, in the order they were written.
    std::vector<Record> records() const;

    /// True when a line with exactly this level and message was recorded.
    bool contains(Level level, std::string_view message) const;

    /// Waits (at most `timeout`) until such a line has been recorded; for
    /// lines written by other threads.
    bool waitFor(Level level, std::string_view message,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void clear();

private:
    struct Store;
    std::shared_ptr<Store> store_;
    std::shared_ptr<Sink> previous_;
};

}  // namespace Logging
