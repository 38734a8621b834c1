/*
 * Measures, flattens and slices a byte sequence kept as a list of shared regions. Slicing copies
 * no bytes: regions strictly between the first and last one touched are shared as they are, while
 * those two become RegionSlice views that keep their underlying region alive. Bounds or totals
 * that do not add up end in Base::fatalError, not in an error the caller could handle.
 */
#include "FSModule/Channel/Data/DiscontiguousData.h"

#include <typeinfo>

namespace ZKChannel {

namespace {

/// A run of bytes inside another region, which is never itself a slice:
/// 0 <= lower < upper <= region.count.
class RegionSlice final : public DiscontiguousDataRegion {
public:
    RegionSlice(DiscontiguousData::RegionRef region, std::ptrdiff_t lower, std::ptrdiff_t upper)
        : region_(std::move(region)), lower_(lower), upper_(upper) {}

    std::span<const std::byte> bytes() const noexcept override {
        return region_->bytes().subspan(static_cast<std::size_t>(lower_), static_cast<std::size_t>(upper_ - lower_));
    }

    const DiscontiguousData::RegionRef& region() const noexcept { return region_; }
    std::ptrdiff_t lower() const noexcept { return lower_; }

private:
    DiscontiguousData::RegionRef region_;
    std::ptrdiff_t lower_;
    std::ptrdiff_t upper_;
};

/// The bytes lower ..< upper of `region` (offsets relative to its own bytes)
/// as a new slice of the underlying region.
DiscontiguousData::RegionRef slice(const DiscontiguousData::RegionRef& region, std::ptrdiff_t lower,
                                   std::ptrdiff_t upper) {
    const DiscontiguousData::RegionRef* underlying = &region;
    const DiscontiguousDataRegion& base = *region;
    // Offsets into a slice are shifted onto the region beneath it, so slices never nest. Taking 5
    // ..< 20 of a slice that starts at 10 gives 15 ..< 30 of the underlying region.
    if (typeid(base) == typeid(RegionSlice)) {
        const auto& outer = static_cast<const RegionSlice&>(base);
        underlying = &outer.region();
        lower += outer.lower();
        upper += outer.lower();
    }
    if (lower < 0 || upper > (*underlying)->count() || lower >= upper) [[unlikely]] {
        Base::fatalError("Region slice out of bounds");
    }
    return std::make_shared<const RegionSlice>(*underlying, lower, upper);
}

}  // namespace

std::ptrdiff_t DiscontiguousData::count() const {
    std::ptrdiff_t total = 0;
    for (const auto& region : regions_) {
        if (__builtin_add_overflow(total, region->count(), &total)) [[unlikely]] {
            Base::fatalError("DiscontiguousData count overflows");
        }
    }
    return total;
}

std::unique_ptr<std::byte[]> DiscontiguousData::contiguousCopy() const {
    const auto total = count();
    auto copy = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(total));
    std::ptrdiff_t copied = 0;
    for (const auto& region : regions_) {
        const auto bytes = region->bytes();
        // Checked before the copy: bytes() is asked again after count() sized the allocation, and
        // a longer answer now would write past its end.
        if (static_cast<std::ptrdiff_t>(bytes.size()) > total - copied) [[unlikely]] {
            Base::fatalError("DiscontiguousData regions changed while copied");
        }
        std::memcpy(copy.get() + copied, bytes.data(), bytes.size());
        copied += static_cast<std::ptrdiff_t>(bytes.size());
    }
    if (copied != total) [[unlikely]] {
        Base::fatalError("DiscontiguousData regions changed while copied");
    }
    return copy;
}

DiscontiguousData DiscontiguousData::operator[](Range range) const {
    const auto lower = range.lowerBound();
    const auto upper = range.upperBound();
    if (lower < 0 || upper > count()) [[unlikely]] {
        Base::fatalError("DiscontiguousData range out of bounds");
    }
    DiscontiguousData result;
    // Must come before the search: with `lower` equal to the total count no region holds that
    // byte, and the loop would run past the last region.
    if (lower == upper) {
        return result;
    }

    // Find the region holding the first byte; h becomes the offset inside it.
    std::size_t first = 0;
    std::ptrdiff_t h = lower;
    while (h >= regions_[first]->count()) {
        h -= regions_[first]->count();
        ++first;
    }
    const std::ptrdiff_t length = upper - lower;
    std::ptrdiff_t m = h + length;  // end offset, measured from the first region's start

    if (regions_[first]->count() >= m) {
        result.regions_.push_back(slice(regions_[first], h, m));
    } else {
        // From here m is measured from the start of the region at `last`. With regions of 4, 6 and
        // 5 bytes and the range 3 ..< 12, h is 3 and m goes from 12 to 8 to 2, giving 1 byte, the
        // whole middle region and 2 bytes: 9 in all.
        m -= regions_[first]->count();
        std::size_t last = first + 1;
        // Strictly less, so a range that ends exactly at a region's end stops there and m stays at
        // least 1; `slice` treats an empty piece as fatal.
        while (regions_[last]->count() < m) {
            m -= regions_[last]->count();
            ++last;
        }
        result.regions_.reserve(last - first + 1);
        result.regions_.push_back(slice(regions_[first], h, regions_[first]->count()));
        for (std::size_t i = first + 1; i < last; ++i) {
            result.regions_.push_back(regions_[i]);
        }
        result.regions_.push_back(slice(regions_[last], 0, m));
    }
    if (result.count() != length) [[unlikely]] {
        Base::fatalError("DiscontiguousData slice has the wrong length");
    }
    return result;
}

DiscontiguousData DiscontiguousData::operator[](RangeFrom range) const {
    return (*this)[Range(range.lowerBound, count())];
}

}  // namespace ZKChannel
