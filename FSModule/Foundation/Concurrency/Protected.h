#pragma once
// Boxes that own one value and let one caller at a time touch it.
//
// `Protected` guards its value with an unfair lock for short critical sections
// that never suspend. `AsyncProtected` (AsyncProtected.h) guards it with a
// one-permit semaphore so the body may suspend. Both may give their value up
// for good with `unwrap()`; touching the box afterwards is a broken invariant.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/UnfairLock.h"

namespace ZKFoundation {

/// Hands a value (possibly move-only) across a task boundary unchanged.
template <class T>
T send(T&& value) {
    return std::forward<T>(value);
}

template <class T>
class Protected {
public:
    /// Tag for `Protected(unsafe, value)`: the caller vouches that the box's
    /// locking is enough for a value not declared safe to share.
    struct Unsafe {};
    static constexpr Unsafe unsafe{};

    explicit Protected(T value) : value_(std::move(value)) {}
    Protected(Unsafe, T value) : value_(std::move(value)) {}

    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;

    /// Runs `body(T&)` under the lock and returns its result; its exception
    /// passes through unchanged and changes made before it stay. The body must
    /// not suspend and must not use this box again.
    template <class Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard guard(lock_);
        if (!value_) [[unlikely]] {
            Base::fatalError("Protected value has been unwrapped");
        }
        return std::forward<Body>(body)(*value_);
    }

    /// Moves the value out; the box is empty for good afterwards.
    T unwrap() {
        std::lock_guard guard(lock_);
        if (!value_) [[unlikely]] {
            Base::fatalError("Protected value has been unwrapped");
        }
        T value = std::move(*value_);
        value_.reset();
        return value;
    }

private:
    Concurrency::UnfairLock lock_;
    std::optional<T> value_;
};

}  // namespace ZKFoundation
