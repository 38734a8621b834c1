#pragma once
// `DiscontiguousData`: one logical byte sequence made of separately allocated,
// immutable regions laid end to end. It is the body of every FUSE message: a
// request is its header buffer followed by the caller's buffers, appended
// without copying; the transport writes it region by region; a received
// message is sliced into replies without copying.
//
// Rules the type keeps:
// - Regions are held by shared reference and never change. Copying a value
//   copies the references, never bytes.
// - No stored region is empty: every initializer and append drops regions
//   whose count is below 1, so an empty value has no regions.
// - A slice of a region that is itself a slice refers to the underlying
//   region with shifted offsets, so slices never nest.
// - Bytes are copied only by `withUnsafeBytes` over two or more regions (and
//   so by `withUnsafeValue` when the value spans regions).

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "FSModule/Channel/Data/Data.h"
#include "FSModule/Channel/Extensions/ValueHelpers.h"
#include "Platform/Base/Fatal.h"

namespace ZKChannel {

/// Tag naming a fixed-layout record type where an operation needs its size:
/// `DiscontiguousData(ofType<fuse_init_in>, true, initializer)`.
template <class T>
inline constexpr std::type_identity<T> ofType{};

class DiscontiguousData {
public:
    using Region = DiscontiguousDataRegion;
    using RegionRef = std::shared_ptr<const Region>;

    /// Anything that can be kept as a region: a region reference or a `Data`.
    template <class T>
    static constexpr bool isRegionLike =
        std::same_as<std::remove_cvref_t<T>, Data> || std::convertible_to<T, RegionRef>;

    /// No bytes, no regions.
    DiscontiguousData() = default;

    /// Keeps the non-empty regions in their order.
    explicit DiscontiguousData(const std::vector<RegionRef>& regions) { append(regions); }

    /// The variadic form: each argument is a region reference or a `Data`.
    template <class... Regions>
        requires(sizeof...(Regions) > 0 && (isRegionLike<Regions> && ...))
    explicit DiscontiguousData(Regions&&... regions) {
        (append(std::forward<Regions>(regions)), ...);
    }

    /// One new region of `count` bytes, zero-filled first when `zero` is true,
    /// then filled by `initializer(std::span<std::byte>)`; its error propagates.
    template <class Initializer>
        requires std::invocable<Initializer&, std::span<std::byte>>
    DiscontiguousData(std::ptrdiff_t count, bool zero, Initializer&& initializer) {
        append(count, zero, std::forward<Initializer>(initializer));
    }

    /// The same with `count` = the byte size of `T`.
    template <class T, class Initializer>
        requires std::invocable<Initializer&, std::span<std::byte>>
    DiscontiguousData(std::type_identity<T> type, bool zero, Initializer&& initializer) {
        append(type, zero, std::forward<Initializer>(initializer));
    }

    /// Wraps caller memory as one region without copying; `deallocator` runs
    /// when the region is released. `T` may be `std::byte` or any element type,
    /// const or not; a typed buffer is taken as its raw bytes. A buffer without
    /// a base address is a fatal precondition.
    template <class T>
    DiscontiguousData(std::span<T> buffer, Data::Deallocator deallocator) {
        append(buffer, std::move(deallocator));
    }

    // Appending: each adds at the end, by the rules of the matching initializer.

    void append(RegionRef region) {
        if (region != nullptr && region->count() > 0) {
            regions_.push_back(std::move(region));
        }
    }

    void append(const Data& data) { append(data.region()); }

    void append(const std::vector<RegionRef>& regions) {
        for (const auto& region : regions) {
            append(region);
        }
    }

    /// Allocates `count` bytes, zero-fills them when `zero` is true, lets
    /// `initializer` write them and appends them as a region that frees its
    /// memory. A count of 0 appends nothing (the initializer still runs, with an
    /// empty view). If the initializer throws, the memory is released, nothing
    /// is appended and the error propagates.
    template <class Initializer>
        requires std::invocable<Initializer&, std::span<std::byte>>
    void append(std::ptrdiff_t count, bool zero, Initializer&& initializer) {
        Base::precondition(count >= 0, "A region cannot have a negative count");
        if (count == 0) {
            initializer(std::span<std::byte>{});
            return;
        }
        const auto size = static_cast<std::size_t>(count);
        std::unique_ptr<void, FreeMemory> memory(zero ? std::calloc(size, 1) : std::malloc(size));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        initializer(std::span<std::byte>(static_cast<std::byte*>(memory.get()), size));
        // From here the buffer releases the memory, also if wrapping it fails.
        append(Data(memory.release(), size, Data::Deallocator::free()));
    }

    template <class T, class Initializer>
        requires std::invocable<Initializer&, std::span<std::byte>>
    void append(std::type_identity<T>, bool zero, Initializer&& initializer) {
        append(static_cast<std::ptrdiff_t>(sizeof(T)), zero, std::forward<Initializer>(initializer));
    }

    /// Appends caller memory without copying (see the matching initializer).
    template <class T>
    void append(std::span<T> buffer, Data::Deallocator deallocator) {
        Base::precondition(buffer.data() != nullptr, "A caller buffer needs a base address");
        using Byte = std::conditional_t<std::is_const_v<T>, const void, void>;
        auto* bytes = const_cast<void*>(static_cast<Byte*>(buffer.data()));
        append(Data(bytes, buffer.size_bytes(), std::move(deallocator)));
    }

    // Reading.

    const std::vector<RegionRef>& regions() const noexcept { return regions_; }

    /// The sum of the region counts; an overflow is fatal.
    std::ptrdiff_t count() const;

    /// Calls `body(std::span<const std::byte>)` with one contiguous view of all
    /// bytes and returns its result: an empty view for no region, the region's
    /// own bytes for one, and a temporary copy of the concatenation for two or
    /// more (released when the body returns or throws).
    template <class Body>
    decltype(auto) withUnsafeBytes(Body&& body) const {
        if (regions_.empty()) {
            return std::forward<Body>(body)(std::span<const std::byte>{});
        }
        if (regions_.size() == 1) {
            return std::forward<Body>(body)(regions_.front()->bytes());
        }
        const auto copy = contiguousCopy();
        return std::forward<Body>(body)(std::span<const std::byte>(copy.get(), static_cast<std::size_t>(count())));
    }

    /// Copies the `T` stored at byte `offset` out (byte-wise, no alignment
    /// needed) and passes it to `body`; returns the body's result. A range
    /// outside the data is a fatal precondition.
    template <class T, class Body>
    decltype(auto) withUnsafeValue(std::ptrdiff_t offset, Body&& body) const {
        static_assert(std::is_trivially_copyable_v<T>, "values are copied byte-wise");
        return (*this)[countedRange(offset, sizeof(T))].withUnsafeBytes(
            [&](std::span<const std::byte> bytes) -> decltype(auto) {
                T value;
                std::memcpy(&value, bytes.data(), sizeof(T));
                return std::forward<Body>(body)(value);
            });
    }

    /// The bytes lower ..< upper, sharing the regions. The range must lie in
    /// 0 ... count (fatal otherwise).
    DiscontiguousData operator[](Range range) const;

    /// The bytes from `range.lowerBound` to the end.
    DiscontiguousData operator[](RangeFrom range) const;

private:
    struct FreeMemory {
        void operator()(void* memory) const noexcept { std::free(memory); }
    };

    std::unique_ptr<std::byte[]> contiguousCopy() const;

    std::vector<RegionRef> regions_;
};

}  // namespace ZKChannel
