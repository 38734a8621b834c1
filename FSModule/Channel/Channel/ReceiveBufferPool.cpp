#include "FSModule/Channel/Channel/ReceiveBufferPool.h"

#include <bit>
#include <cstdlib>
#include <optional>

namespace ZKChannel {

namespace {

/// The size class of `count`, or kClassCount when it is not pooled.
std::size_t classOf(std::size_t count, std::size_t classCount) {
    if (count < ReceiveBufferPool::kMinPooledSize || count > ReceiveBufferPool::kMaxPooledSize) {
        return classCount;
    }
    return static_cast<std::size_t>(std::bit_width(std::bit_ceil(count) / ReceiveBufferPool::kMinPooledSize) - 1);
}

}  // namespace

ReceiveBufferPool& ReceiveBufferPool::shared() {
    static ReceiveBufferPool* const pool = new ReceiveBufferPool();
    return *pool;
}

ReceiveBufferPool::Buffer ReceiveBufferPool::take(std::size_t count) {
    const std::size_t sizeClass = classOf(count, kClassCount);
    if (sizeClass == kClassCount) {
        return {static_cast<std::byte*>(std::malloc(count)), count};
    }
    const std::size_t capacity = kMinPooledSize << sizeClass;
    {
        std::lock_guard lock(mutex_);
        auto& buffers = free_[sizeClass];
        if (!buffers.empty()) {
            std::byte* bytes = buffers.back();
            buffers.pop_back();
            retainedBytes_ -= capacity;
            return {bytes, capacity};
        }
    }
    return {static_cast<std::byte*>(std::malloc(capacity)), capacity};
}

void ReceiveBufferPool::give(Buffer buffer) noexcept {
    if (buffer.bytes == nullptr) {
        return;
    }
    const std::size_t sizeClass = classOf(buffer.capacity, kClassCount);
    if (sizeClass != kClassCount && (kMinPooledSize << sizeClass) == buffer.capacity) {
        std::lock_guard lock(mutex_);
        if (retainedBytes_ + buffer.capacity <= kMaxRetainedBytes) {
            try {
                free_[sizeClass].push_back(buffer.bytes);
                retainedBytes_ += buffer.capacity;
                return;
            } catch (...) {
                // No room to remember it: release it below.
            }
        }
    }
    std::free(buffer.bytes);
}

Data ReceiveBufferPool::wrap(Buffer buffer, std::size_t count) {
    // The pool is never destroyed, so the deallocator needs no reference to
    // it; two words keep the function object free of allocations.
    std::optional<Data::Deallocator> deallocator;
    try {
        deallocator = Data::Deallocator::custom([this, capacity = buffer.capacity](void* bytes, std::size_t) {
            give({static_cast<std::byte*>(bytes), capacity});
        });
    } catch (...) {
        give(buffer);
        throw;
    }
    // From here `Data` gives the memory back, also if wrapping it fails.
    return Data(buffer.bytes, count, std::move(*deallocator));
}

}  // namespace ZKChannel
