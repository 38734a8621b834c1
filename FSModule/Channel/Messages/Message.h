#pragma once
// FUSE messages and the consuming parser of received ones.
//
// Every message is a `DiscontiguousData` body. A `Reply` or a `Notification`
// holds the bytes after the 16-byte `fuse_out_header` and is read front to back
// with the `consume...` operations below. Reading never copies except where a
// record spans two regions, and a read that asks for more bytes than are left
// throws `ConsumableError::insufficientData` before anything is consumed, so
// the caller may retry with fewer bytes or report the message as malformed.

#include <concepts>
#include <cstddef>
#include <cstring>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>

#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Extensions/ValueHelpers.h"
#include "Platform/Base/Fatal.h"

namespace ZKChannel {

/// What every message is: its bytes.
class Message {
public:
    virtual const DiscontiguousData& data() const noexcept = 0;

    /// The byte count of `data()`.
    std::ptrdiff_t count() const { return data().count(); }

protected:
    Message() = default;
    Message(const Message&) = default;
    Message(Message&&) = default;
    Message& operator=(const Message&) = default;
    Message& operator=(Message&&) = default;
    ~Message() = default;
};

/// The parser's one error.
class ConsumableError final : public std::exception {
public:
    enum Case { insufficientData };

    ConsumableError(Case value) noexcept : value_(value) {}

    constexpr Case value() const noexcept { return value_; }
    friend constexpr bool operator==(const ConsumableError& lhs, const ConsumableError& rhs) noexcept {
        return lhs.value_ == rhs.value_;
    }

    const char* what() const noexcept override { return "insufficientData"; }

private:
    Case value_;
};

/// A value read front to back.
template <class C>
concept Consumable = requires(C& value, const C& constValue, std::ptrdiff_t byteCount) {
    { constValue.count() } -> std::same_as<std::ptrdiff_t>;
    { constValue.consumedCount() } -> std::same_as<std::ptrdiff_t>;
    value.reset();
    value.consumePart(byteCount);
    value.consumePart(byteCount, [](std::span<const std::byte>) {});
};

/// A received message read with a cursor, `consumedCount`, that only moves
/// forward when a read succeeds. Reply and Notification are made of it.
class ConsumableMessage : public Message {
public:
    const DiscontiguousData& data() const noexcept final { return data_; }

    /// Bytes already taken.
    std::ptrdiff_t consumedCount() const noexcept { return consumedCount_; }
    void setConsumedCount(std::ptrdiff_t consumedCount) noexcept { consumedCount_ = consumedCount; }

    /// `count()` minus `consumedCount()`, never below 0.
    std::ptrdiff_t unconsumedCount() const {
        const auto left = count() - consumedCount_;
        return left > 0 ? left : 0;
    }

    /// Starts reading from the front again.
    void reset() noexcept { consumedCount_ = 0; }

    /// Skips the next `byteCount` bytes.
    void consumePart(std::ptrdiff_t byteCount) {
        checkAvailable(byteCount);
        consumedCount_ += byteCount;
    }

    /// Passes the next `byteCount` bytes to `body(std::span<const std::byte>)`
    /// as one contiguous view and returns its result. The bytes count as
    /// consumed only once the body has returned; 0 bytes call the body with an
    /// empty view and consume nothing.
    template <class Body>
        requires std::invocable<Body&, std::span<const std::byte>>
    std::invoke_result_t<Body&, std::span<const std::byte>> consumePart(std::ptrdiff_t byteCount, Body&& body) {
        using Result = std::invoke_result_t<Body&, std::span<const std::byte>>;
        checkAvailable(byteCount);
        if (byteCount == 0) {
            return body(std::span<const std::byte>{});
        }
        const auto part = data_[countedRange(consumedCount_, byteCount)];
        if constexpr (std::is_void_v<Result>) {
            part.withUnsafeBytes(body);
            consumedCount_ += byteCount;
        } else {
            Result result = part.withUnsafeBytes(body);
            consumedCount_ += byteCount;
            return result;
        }
    }

    /// Reads the next `T` (its size in bytes, copied out byte-wise) and passes
    /// it to `body(T&)`; returns the body's result.
    template <class T, class Body>
        requires std::invocable<Body&, T&>
    decltype(auto) consumePart(Body&& body) {
        static_assert(std::is_trivially_copyable_v<T>, "records are copied byte-wise");
        return consumePart(static_cast<std::ptrdiff_t>(sizeof(T)),
                           [&](std::span<const std::byte> bytes) -> decltype(auto) {
                               T value;
                               std::memcpy(&value, bytes.data(), sizeof(T));
                               return body(value);
                           });
    }

    /// `consumePart<T>(body)`, after which the message is used up (bytes left
    /// after the record are ignored): call it on an rvalue.
    template <class T, class Body>
        requires std::invocable<Body&, T&>
    decltype(auto) consume(Body&& body) && {
        auto self = takeOver();
        return self.template consumePart<T>(std::forward<Body>(body));
    }

    /// Passes all unconsumed bytes to `body(std::span<const std::byte>)`, after
    /// which the message is used up: call it on an rvalue.
    template <class Body>
        requires std::invocable<Body&, std::span<const std::byte>>
    decltype(auto) consume(Body&& body) && {
        auto self = takeOver();
        return self.consumePart(self.unconsumedCount(), std::forward<Body>(body));
    }

protected:
    explicit ConsumableMessage(DiscontiguousData data) noexcept : data_(std::move(data)) {}
    ConsumableMessage(const ConsumableMessage&) = default;
    ConsumableMessage(ConsumableMessage&&) = default;
    ConsumableMessage& operator=(const ConsumableMessage&) = default;
    ConsumableMessage& operator=(ConsumableMessage&&) = default;
    ~ConsumableMessage() = default;

private:
    void checkAvailable(std::ptrdiff_t byteCount) const {
        Base::precondition(byteCount >= 0, "A part cannot have a negative byte count");
        if (unconsumedCount() < byteCount) {
            throw ConsumableError(ConsumableError::insufficientData);
        }
    }

    /// Moves the bytes and cursor out, leaving this message empty.
    ConsumableMessage takeOver() noexcept {
        ConsumableMessage taken(std::move(data_));
        taken.consumedCount_ = consumedCount_;
        data_ = DiscontiguousData();
        consumedCount_ = 0;
        return taken;
    }

    DiscontiguousData data_;
    std::ptrdiff_t consumedCount_ = 0;
};

}  // namespace ZKChannel
