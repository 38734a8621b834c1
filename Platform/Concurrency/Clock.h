#pragma once
// Clocks and sleeping. `SuspendingClock` and the dispatch uptime clock
// (`DispatchTime`) do not advance while the machine sleeps (CLOCK_MONOTONIC);
// `ContinuousClock` does (CLOCK_BOOTTIME). Sleeping is a cancellable wait: a
// task that is cancelled before or during the sleep ends it with
// `CancellationError`; a deadline already past returns at once.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>

#include "Platform/Concurrency/Task.h"

namespace Concurrency {

using Duration = std::chrono::nanoseconds;

namespace detail {

/// Instants of one clock, as nanoseconds since that clock's origin.
template <class Tag>
struct ClockInstant {
    std::int64_t nanoseconds = 0;

    friend auto operator<=>(ClockInstant, ClockInstant) = default;
    friend ClockInstant operator+(ClockInstant instant, Duration duration) {
        return {instant.nanoseconds + duration.count()};
    }
    friend ClockInstant operator-(ClockInstant instant, Duration duration) {
        return {instant.nanoseconds - duration.count()};
    }
    friend Duration operator-(ClockInstant a, ClockInstant b) { return Duration(a.nanoseconds - b.nanoseconds); }
    ClockInstant advanced(Duration duration) const { return *this + duration; }
};

std::int64_t monotonicNanoseconds() noexcept;
std::int64_t boottimeNanoseconds() noexcept;

/// Sleeps until the monotonic time `deadline` (nanoseconds); cancellable.
Task<void> sleepUntilMonotonic(std::int64_t deadline);

}  // namespace detail

class SuspendingClock {
public:
    using Instant = detail::ClockInstant<SuspendingClock>;
    static Instant now() noexcept { return {detail::monotonicNanoseconds()}; }
    Task<void> sleep(Instant deadline, std::optional<Duration> tolerance = std::nullopt) const;
};

class ContinuousClock {
public:
    using Instant = detail::ClockInstant<ContinuousClock>;
    static Instant now() noexcept { return {detail::boottimeNanoseconds()}; }
    Task<void> sleep(Instant deadline, std::optional<Duration> tolerance = std::nullopt) const;
};

/// A point of the system's monotonic uptime clock, in nanoseconds.
struct DispatchTime {
    std::uint64_t uptimeNanoseconds = 0;

    static DispatchTime now() noexcept {
        return {static_cast<std::uint64_t>(detail::monotonicNanoseconds())};
    }
    static constexpr DispatchTime distantFuture() noexcept { return {UINT64_MAX}; }

    friend auto operator<=>(DispatchTime, DispatchTime) = default;
    /// Saturates instead of wrapping.
    friend DispatchTime operator+(DispatchTime time, Duration duration) {
        const auto delta = duration.count();
        if (delta >= 0) {
            const auto d = static_cast<std::uint64_t>(delta);
            return {time.uptimeNanoseconds > UINT64_MAX - d ? UINT64_MAX : time.uptimeNanoseconds + d};
        }
        const auto d = static_cast<std::uint64_t>(-(delta + 1)) + 1;
        return {time.uptimeNanoseconds < d ? 0 : time.uptimeNanoseconds - d};
    }
};

/// Sleeps for `nanoseconds` of the uptime clock; cancellable.
Task<void> sleep(std::uint64_t nanoseconds);

/// Sleeps for `duration`; cancellable.
Task<void> sleep(Duration duration);

/// A one-shot timer service on a thread of its own. Callbacks run on that
/// thread and must be short (they usually just resume a task).
class Timers {
public:
    using Identifier = std::uint64_t;
    /// Schedules `callback` for the monotonic time `deadline` (nanoseconds).
    static Identifier schedule(std::int64_t deadline, std::function<void()> callback);
    /// Removes a pending timer; false when it already fired or was removed.
    static bool cancel(Identifier identifier);
};

}  // namespace Concurrency
