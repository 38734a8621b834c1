#pragma once
// Small builders shared by the channel's tests.

#include <sys/ioctl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <thread>
#include <vector>

#include "FSModule/Channel/Data/Data.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"

namespace ZKChannel::Testing {

/// Waits until the other end has received every byte sent into `socket`
/// (false when some are still unread after 20 s).
inline bool receivedEverything(int socket) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        int pending = 0;
        if (::ioctl(socket, FIONREAD, &pending) != 0 || pending == 0) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

/// A buffer holding a copy of `bytes`.
inline Data dataOf(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::byte> copy;
    for (auto byte : bytes) {
        copy.push_back(static_cast<std::byte>(byte));
    }
    return Data(std::span<const std::byte>(copy));
}

/// Regions of the given sizes whose bytes count up from `first`: sizes {2, 3}
/// give the regions [0, 1] and [2, 3, 4].
inline DiscontiguousData countingRegions(std::initializer_list<std::size_t> sizes, std::uint8_t first = 0) {
    DiscontiguousData data;
    auto next = first;
    for (auto size : sizes) {
        std::vector<std::byte> bytes(size);
        for (auto& byte : bytes) {
            byte = static_cast<std::byte>(next++);
        }
        data.append(Data(std::span<const std::byte>(bytes)));
    }
    return data;
}

/// All bytes of `data`, in order, as numbers.
inline std::vector<std::uint8_t> bytesOf(const DiscontiguousData& data) {
    return data.withUnsafeBytes([](std::span<const std::byte> bytes) {
        std::vector<std::uint8_t> out;
        for (auto byte : bytes) {
            out.push_back(static_cast<std::uint8_t>(byte));
        }
        return out;
    });
}

/// The byte counts of `data`'s regions.
inline std::vector<std::ptrdiff_t> regionCounts(const DiscontiguousData& data) {
    std::vector<std::ptrdiff_t> counts;
    for (const auto& region : data.regions()) {
        counts.push_back(region->count());
    }
    return counts;
}

}  // namespace ZKChannel::Testing
