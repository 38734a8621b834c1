#pragma once
// Memory for the bodies of received messages, kept for reuse.
//
// Under load a megabyte-sized reply arrives many times a second. Allocations
// of that size come from mmap or from heap memory the allocator hands back
// to the system as soon as it is free, so each new body would fault all its
// pages in again: hundreds of page faults per reply, which cost more than
// reading it. Large bodies therefore come from this pool: a released buffer
// is kept (by power-of-two size class, up to `kMaxRetainedBytes` in all) and
// handed out again with its pages still in place.

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "FSModule/Channel/Data/Data.h"

namespace ZKChannel {

class ReceiveBufferPool {
public:
    /// Sizes below this are left to malloc, which reuses them well.
    static constexpr std::size_t kMinPooledSize = std::size_t{64} << 10;
    /// The largest size class; larger requests are not pooled.
    static constexpr std::size_t kMaxPooledSize = std::size_t{4} << 20;
    /// Free buffers beyond this many bytes are released, not kept.
    static constexpr std::size_t kMaxRetainedBytes = std::size_t{32} << 20;

    /// The process's pool. Never destroyed: buffers may be released by
    /// whoever holds a message last, at any time.
    static ReceiveBufferPool& shared();

    /// Uninitialised memory for `count` bytes (at least 1) that `wrap` turns
    /// into a region. Null when memory is exhausted.
    struct Buffer {
        std::byte* bytes = nullptr;
        std::size_t capacity = 0;
    };
    Buffer take(std::size_t count);

    /// Gives back a buffer from `take` that was never wrapped.
    void give(Buffer buffer) noexcept;

    /// The first `count` bytes of `buffer` as an immutable buffer that gives
    /// the memory back to the pool when its last holder lets it go.
    Data wrap(Buffer buffer, std::size_t count);

    ReceiveBufferPool(const ReceiveBufferPool&) = delete;
    ReceiveBufferPool& operator=(const ReceiveBufferPool&) = delete;

private:
    ReceiveBufferPool() = default;

    static constexpr std::size_t kClassCount = 7;  // 64 KiB ... 4 MiB
    static_assert((kMinPooledSize << (kClassCount - 1)) == kMaxPooledSize);

    std::mutex mutex_;
    std::array<std::vector<std::byte*>, kClassCount> free_;
    std::size_t retainedBytes_ = 0;
};

}  // namespace ZKChannel
