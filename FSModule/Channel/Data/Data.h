#pragma once
// The byte buffer FUSE messages are made of.
//
// `Data` is one contiguous, immutable run of bytes. Copying a `Data` shares its
// storage; nothing ever changes the bytes after the buffer is made. A buffer
// either owns memory it allocated itself or wraps caller memory without a copy,
// in which case the caller's deallocator runs exactly once, when the last
// holder (a `Data`, or a `DiscontiguousData` region) lets it go.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace ZKChannel {

/// One contiguous, immutable run of bytes that a `DiscontiguousData` holds by
/// shared reference. A region's bytes never change and stay valid as long as
/// the region lives.
class DiscontiguousDataRegion {
public:
    DiscontiguousDataRegion() = default;
    DiscontiguousDataRegion(const DiscontiguousDataRegion&) = delete;
    DiscontiguousDataRegion& operator=(const DiscontiguousDataRegion&) = delete;
    virtual ~DiscontiguousDataRegion() = default;

    /// The region's bytes as one run.
    virtual std::span<const std::byte> bytes() const noexcept = 0;

    std::ptrdiff_t count() const noexcept { return static_cast<std::ptrdiff_t>(bytes().size()); }

    /// Calls `body` with the region's own bytes (no copy) and returns its result.
    template <class Body>
    decltype(auto) withUnsafeBytes(Body&& body) const {
        return std::forward<Body>(body)(bytes());
    }
};

class Data {
public:
    /// What releases caller memory wrapped by a buffer.
    class Deallocator {
    public:
        using Function = std::function<void(void* bytes, std::size_t count)>;

        /// Releases the memory with std::free.
        static Deallocator free();
        /// Leaves the memory alone: it outlives the buffer by the caller's word.
        static Deallocator none();
        /// Calls `function` with the memory's address and byte count.
        static Deallocator custom(Function function);

        void operator()(void* bytes, std::size_t count) const;

    private:
        explicit Deallocator(Function function) : function_(std::move(function)) {}
        Function function_;  // empty for `none`
    };

    /// An empty buffer.
    Data() noexcept = default;

    /// A buffer holding a copy of `buffer`'s bytes. A view without a base
    /// address or with a count of 0 gives an empty buffer.
    explicit Data(std::span<const std::byte> buffer);

    /// Wraps `count` bytes at `bytes` without copying; `deallocator` runs once
    /// when the last holder lets the buffer go (also when `count` is 0).
    /// `bytes` must not be null.
    Data(void* bytes, std::size_t count, Deallocator deallocator);

    std::ptrdiff_t count() const noexcept;
    bool isEmpty() const noexcept { return count() == 0; }
    std::span<const std::byte> bytes() const noexcept;

    /// Calls `body` with the buffer's own bytes (no copy) and returns its result.
    template <class Body>
    decltype(auto) withUnsafeBytes(Body&& body) const {
        return std::forward<Body>(body)(bytes());
    }

    /// The buffer as a region of a `DiscontiguousData`, shared, not copied;
    /// null for a buffer that was made empty.
    std::shared_ptr<const DiscontiguousDataRegion> region() const noexcept;

private:
    class Storage;
    std::shared_ptr<const Storage> storage_;
};

}  // namespace ZKChannel
