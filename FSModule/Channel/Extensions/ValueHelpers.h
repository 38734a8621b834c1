#pragma once
// Small generic helpers of the channel and the module.
//
// Spelling of the operators this code base writes as functions:
//   `a ..<+ n`   -> countedRange(a, n)      the half-open range a ..< a + n
//   `lhs &== rhs` -> hasAllBits(lhs, rhs)   every bit set in rhs is set in lhs
//   `lhs &!= rhs` -> lacksSomeBits(lhs, rhs) some bit set in rhs is clear in lhs
// and `set.isIntersecting(with: other)` -> isIntersecting(set, other).
//
// The bit tests and the intersection take unsigned integers, or values whose
// raw value is an unsigned integer: a `rawValue` member (the wire's code
// wrappers) or a scoped enumeration over an unsigned type (bit-flag sets).

#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "Platform/Base/Fatal.h"

namespace ZKChannel {

/// Runs `update` on `value` in place and returns the changed value. The value is
/// taken over (it may be move-only); when `update` throws, it is discarded and
/// the error propagates.
template <class T, class Update>
    requires std::invocable<Update&, T&>
[[nodiscard]] T with(T value, Update&& update) {
    update(value);
    return value;
}

/// Runs `update` on the value `pointer` points at, in place. A pointer argument
/// always selects this form.
template <class T, class Update>
    requires std::invocable<Update&, T&>
void with(T* pointer, Update&& update) {
    Base::precondition(pointer != nullptr);
    update(*pointer);
}

/// A half-open range of signed offsets, lowerBound ..< upperBound.
class Range {
public:
    /// Precondition: lowerBound <= upperBound.
    constexpr Range(std::ptrdiff_t lowerBound, std::ptrdiff_t upperBound)
        : lowerBound_(lowerBound), upperBound_(upperBound) {
        if (lowerBound > upperBound) [[unlikely]] {
            Base::fatalError("Range requires lowerBound <= upperBound");
        }
    }

    constexpr std::ptrdiff_t lowerBound() const noexcept { return lowerBound_; }
    constexpr std::ptrdiff_t upperBound() const noexcept { return upperBound_; }
    constexpr std::ptrdiff_t count() const noexcept { return upperBound_ - lowerBound_; }
    constexpr bool isEmpty() const noexcept { return lowerBound_ == upperBound_; }

    friend constexpr bool operator==(const Range&, const Range&) = default;

private:
    std::ptrdiff_t lowerBound_;
    std::ptrdiff_t upperBound_;
};

/// A range that runs from `lowerBound` to the end of whatever it addresses.
struct RangeFrom {
    std::ptrdiff_t lowerBound;
};

/// The half-open range a ..< a + n: n items starting at a. A negative n, or an
/// a + n that overflows, is a fatal precondition.
constexpr Range countedRange(std::ptrdiff_t a, std::ptrdiff_t n) {
    std::ptrdiff_t upper = 0;
    if (n < 0 || __builtin_add_overflow(a, n, &upper)) [[unlikely]] {
        Base::fatalError("countedRange requires a non-negative count that does not overflow");
    }
    return Range(a, upper);
}

namespace Detail {

template <class T>
concept UnsignedRawValue = requires(const T& value) {
    requires std::unsigned_integral<std::remove_cvref_t<decltype(value.rawValue)>>;
};

template <class T>
concept UnsignedEnum = std::is_enum_v<T> && std::unsigned_integral<std::underlying_type_t<T>>;

}  // namespace Detail

/// A value that is a set of bits: an unsigned integer, a type with an unsigned
/// `rawValue`, or a scoped enumeration over an unsigned type.
template <class T>
concept BitSet = std::unsigned_integral<T> || Detail::UnsignedRawValue<T> || Detail::UnsignedEnum<T>;

/// The bits of a `BitSet` value.
template <BitSet T>
constexpr auto rawBits(const T& value) noexcept {
    if constexpr (std::unsigned_integral<T>) {
        return value;
    } else if constexpr (Detail::UnsignedEnum<T>) {
        return static_cast<std::underlying_type_t<T>>(value);
    } else {
        return value.rawValue;
    }
}

/// True when every bit set in `rhs` is set in `lhs`: (lhs AND rhs) = rhs.
/// Any value has all the bits of 0.
template <BitSet T>
constexpr bool hasAllBits(const T& lhs, const T& rhs) noexcept {
    const auto wanted = rawBits(rhs);
    return static_cast<decltype(wanted)>(rawBits(lhs) & wanted) == wanted;
}

/// The negation of `hasAllBits`: some bit set in `rhs` is clear in `lhs`.
template <BitSet T>
constexpr bool lacksSomeBits(const T& lhs, const T& rhs) noexcept {
    return !hasAllBits(lhs, rhs);
}

/// True when the two option sets share at least one member; an empty set
/// intersects nothing.
template <BitSet T>
constexpr bool isIntersecting(const T& set, const T& other) noexcept {
    return (rawBits(set) & rawBits(other)) != 0;
}

}  // namespace ZKChannel
