#include "FSModule/Channel/Channel/ReceiveBufferPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "FSModule/Channel/Data/Data.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"

namespace ZKChannel {
namespace {

using Buffer = ReceiveBufferPool::Buffer;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

ReceiveBufferPool& pool() { return ReceiveBufferPool::shared(); }

// The pool belongs to the process, and other tests may have left buffers in
// it. For the scope of a test this takes out as many buffers of every class
// as the pool can possibly keep, so it holds none, and gives them back at the
// end. (A buffer kept by the pool is still allocated: no fresh allocation can
// have its address while it is there.)
class EmptiedPool {
public:
    EmptiedPool() {
        for (std::size_t size = ReceiveBufferPool::kMinPooledSize; size <= ReceiveBufferPool::kMaxPooledSize;
             size *= 2) {
            for (std::size_t i = 0; i < ReceiveBufferPool::kMaxRetainedBytes / size; ++i) {
                held_.push_back(pool().take(size));
            }
        }
    }
    ~EmptiedPool() {
        for (const auto& buffer : held_) {
            pool().give(buffer);
        }
    }
    EmptiedPool(const EmptiedPool&) = delete;
    EmptiedPool& operator=(const EmptiedPool&) = delete;

private:
    std::vector<Buffer> held_;
};

TEST(ReceiveBufferPool, RoundsToPowerOfTwoClassesAndHandsAReleasedBufferOutAgainInItsClassOnly) {
    struct Case {
        std::size_t count;
        std::size_t capacity;
        bool pooled;
    };
    const Case cases[] = {
        {1, 1, false},
        {64 * KiB - 1, 64 * KiB - 1, false},
        {64 * KiB, 64 * KiB, true},
        {64 * KiB + 1, 128 * KiB, true},
        {MiB - 1, MiB, true},
        {MiB, MiB, true},
        {3 * MiB, 4 * MiB, true},
        {4 * MiB, 4 * MiB, true},
        {4 * MiB + 1, 4 * MiB + 1, false},
    };
    EmptiedPool emptied;
    std::vector<Buffer> keep;  // given back at the end, not in the middle
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const Buffer buffer = pool().take(c.count);
        ASSERT_NE(buffer.bytes, nullptr);
        EXPECT_EQ(buffer.capacity, c.capacity);
        // The whole capacity is usable (the sanitizer checks the ends).
        buffer.bytes[0] = std::byte{1};
        buffer.bytes[buffer.capacity - 1] = std::byte{2};
        pool().give(buffer);
        if (!c.pooled) {
            continue;
        }
        // Neighbouring classes do not hand it out...
        for (const std::size_t other : {c.capacity / 2, c.capacity * 2}) {
            if (other < ReceiveBufferPool::kMinPooledSize || other > ReceiveBufferPool::kMaxPooledSize) {
                continue;
            }
            keep.push_back(pool().take(other));
            EXPECT_NE(keep.back().bytes, buffer.bytes) << "handed out for " << other << " bytes";
        }
        // ...the smallest request of its own class does.
        keep.push_back(pool().take(std::max(c.capacity / 2 + 1, ReceiveBufferPool::kMinPooledSize)));
        EXPECT_EQ(keep.back().bytes, buffer.bytes);
        EXPECT_EQ(keep.back().capacity, c.capacity);
    }
    for (const auto& buffer : keep) {
        pool().give(buffer);
    }
}

TEST(ReceiveBufferPool, KeepsNoMoreThanItsBoundOverAllClasses) {
    constexpr std::size_t kLargest = ReceiveBufferPool::kMaxPooledSize;
    constexpr std::size_t kFitting = ReceiveBufferPool::kMaxRetainedBytes / kLargest;
    static_assert(kFitting * kLargest == ReceiveBufferPool::kMaxRetainedBytes);
    struct Case {
        const char* name;
        std::size_t alreadyKept;  // bytes of a smaller class kept first
        std::size_t keptLargest;
    };
    const Case cases[] = {
        {"up to the bound exactly", 0, kFitting},
        {"a small buffer counts too", 64 * KiB, kFitting - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmptiedPool emptied;
        Buffer small;
        if (c.alreadyKept > 0) {
            small = pool().take(c.alreadyKept);
            pool().give(small);
        }
        // One more than fits: the last ones given back are released.
        std::vector<Buffer> given;
        for (std::size_t i = 0; i <= kFitting; ++i) {
            given.push_back(pool().take(kLargest));
        }
        for (const auto& buffer : given) {
            pool().give(buffer);
        }
        // The pool hands out the latest buffer it kept first: a buffer kept
        // beyond the bound would come out before these.
        std::vector<Buffer> taken;
        for (std::size_t i = 0; i < c.keptLargest; ++i) {
            taken.push_back(pool().take(kLargest));
            EXPECT_EQ(taken.back().bytes, given[c.keptLargest - 1 - i].bytes) << "take " << i;
        }
        if (c.alreadyKept > 0) {
            taken.push_back(pool().take(c.alreadyKept));
            EXPECT_EQ(taken.back().bytes, small.bytes) << "the small buffer was dropped for a large one";
        }
        for (const auto& buffer : taken) {
            pool().give(buffer);
        }
    }
}

TEST(ReceiveBufferPool, AWrappedBufferComesBackWhenItsLastHolderLetsGo) {
    EmptiedPool emptied;
    constexpr std::size_t kCount = MiB - 5;
    const Buffer buffer = pool().take(kCount);
    ASSERT_NE(buffer.bytes, nullptr);
    for (std::size_t i = 0; i < kCount; ++i) {
        buffer.bytes[i] = static_cast<std::byte>(i * 7);
    }
    std::optional<DiscontiguousData> message;
    {
        const Data data = pool().wrap(buffer, kCount);
        EXPECT_EQ(data.count(), static_cast<std::ptrdiff_t>(kCount));
        EXPECT_EQ(data.bytes().data(), buffer.bytes) << "wrapping copied the bytes";
        message.emplace(data);
    }
    // The message still holds the region: the pool must not hand it out.
    const Buffer whileHeld = pool().take(kCount);
    EXPECT_NE(whileHeld.bytes, buffer.bytes);
    EXPECT_TRUE(message->withUnsafeBytes([&](std::span<const std::byte> bytes) {
        for (std::size_t i = 0; i < kCount; ++i) {
            if (bytes[i] != static_cast<std::byte>(i * 7)) {
                return false;
            }
        }
        return bytes.size() == kCount;
    }));
    pool().give(whileHeld);

    message.reset();
    const Buffer again = pool().take(kCount);
    EXPECT_EQ(again.bytes, buffer.bytes);
    EXPECT_EQ(again.capacity, MiB);
    pool().give(again);

    // Unpooled sizes are wrapped the same way and simply freed (the leak
    // checker of the sanitizer flavours watches this).
    for (const std::size_t count : {std::size_t{100}, ReceiveBufferPool::kMaxPooledSize + 1}) {
        const Buffer unpooled = pool().take(count);
        ASSERT_NE(unpooled.bytes, nullptr);
        std::memset(unpooled.bytes, 0, 16);
        const Data data = pool().wrap(unpooled, count);
        EXPECT_EQ(data.count(), static_cast<std::ptrdiff_t>(count));
    }
}

TEST(ReceiveBufferPool, BuffersInUseOnSeveralThreadsAreNeverShared) {
    // Messages are released by whoever holds them last, on any thread. Each
    // thread marks the buffers it holds and checks the marks before letting
    // go: a buffer handed out twice at once shows up as a foreign mark (and
    // as a data race in the thread sanitizer flavour).
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    const std::size_t sizes[] = {64 * KiB, 100 * KiB, 512 * KiB, 64 * KiB + 1};
    std::vector<std::thread> threads;
    std::vector<int> foreign(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto mark = static_cast<std::byte>(t + 1);
            std::vector<std::pair<Buffer, std::size_t>> held;
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t count = sizes[(round + t) % std::size(sizes)];
                const Buffer buffer = pool().take(count);
                buffer.bytes[0] = mark;
                buffer.bytes[count / 2] = mark;
                buffer.bytes[count - 1] = mark;
                held.emplace_back(buffer, count);
                if (held.size() < 3) {
                    continue;
                }
                const auto [oldest, oldestCount] = held.front();
                held.erase(held.begin());
                if (oldest.bytes[0] != mark || oldest.bytes[oldestCount / 2] != mark ||
                    oldest.bytes[oldestCount - 1] != mark) {
                    ++foreign[static_cast<std::size_t>(t)];
                }
                if (round % 2 == 0) {
                    pool().give(oldest);
                } else {
                    (void)pool().wrap(oldest, oldestCount);  // released at once
                }
            }
            for (const auto& [buffer, count] : held) {
                pool().give(buffer);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(foreign, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace ZKChannel
