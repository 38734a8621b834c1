// Slices arbitrary bytes, split into arbitrary regions, through
// DiscontiguousData, then reads them as a Reply in records of random sizes,
// checking the parser's invariants against a plain copy of the bytes:
// - the value never stores an empty region, and slices return exactly the
//   bytes of their range, however they cut the regions;
// - a read of n bytes succeeds exactly when n bytes are left, hands over the
//   bytes at the cursor and advances by n; otherwise it throws
//   insufficientData before anything is consumed;
// - a body that throws leaves the cursor where it was.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Channel/Messages/Reply.h"
#include "FuzzerSupport.h"

using namespace ZKChannel;
using VornexFuzz::check;

namespace {

// Checks a segmented byte container and the reply cursor over it against flat vectors. One
// provider drives each run in order: it builds the regions and the reference together, then picks
// slice bounds, then uses up what remains as a list of reads. The helpers compare views with the
// reference at a given offset, and the entry point carries the cursor position from one read to
// the next. A broken check aborts instead of throwing, so the catch blocks around the reads can't
// hide it.
bool sameBytes(std::span<const std::byte> bytes, const std::vector<std::uint8_t>& reference, std::size_t offset) {
    // The length test comes first so that memcmp stays inside the reference. An empty span skips
    // memcmp, as its data pointer may be null.
    return offset + bytes.size() <= reference.size() &&
           (bytes.empty() || std::memcmp(bytes.data(), reference.data() + offset, bytes.size()) == 0);
}

// Needs 0 <= lower <= upper <= the reference's size. The upper bound is exclusive: 3 and 10 must
// give 7 bytes, starting at reference byte 3.
void checkSlice(const DiscontiguousData& data, const std::vector<std::uint8_t>& reference, std::ptrdiff_t lower,
                std::ptrdiff_t upper) {
    const auto slice = data[Range(lower, upper)];
    check(slice.count() == upper - lower, "slice count");
    for (const auto& region : slice.regions()) {
        check(region->count() > 0, "empty region in a slice");
    }
    slice.withUnsafeBytes([&](std::span<const std::byte> bytes) {
        check(sameBytes(bytes, reference, static_cast<std::size_t>(lower)), "slice bytes");
    });
}

// Has no base class, so a handler for ConsumableError can't catch it and the two ways a read fails
// stay apart.
struct BodyFailure {};

// Predicts the outcome from the cursor before the read, then matches it with the path taken:
// normal return, too few bytes, or a throwing body. When the record doesn't fit, the body must not
// run at all, even if failBody is set.
template <class T>
void readRecord(Reply& reply, const std::vector<std::uint8_t>& reference, bool failBody) {
    const auto before = reply.consumedCount();
    // Taken before the read, because a successful read changes the unconsumed count.
    const bool fits = reply.unconsumedCount() >= static_cast<std::ptrdiff_t>(sizeof(T));
    try {
        reply.consumePart<T>([&](const T& value) {
            check(fits, "record read past the end");
            // Compares the whole object, padding included, so the record must be a bytewise copy.
            // The check on fits above keeps this read inside the reference.
            check(std::memcmp(&value, reference.data() + before, sizeof(T)) == 0, "record bytes");
            if (failBody) {
                throw BodyFailure{};
            }
        });
        check(fits && !failBody, "record read should have failed");
        check(reply.consumedCount() == before + static_cast<std::ptrdiff_t>(sizeof(T)), "record advance");
    } catch (const ConsumableError&) {
        check(!fits, "insufficientData with enough bytes");
        check(reply.consumedCount() == before, "cursor moved on insufficientData");
    } catch (const BodyFailure&) {
        check(reply.consumedCount() == before, "cursor moved when the body threw");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    FuzzedDataProvider provider(input, size);

    // Regions of random sizes, empty ones included, holding the next input bytes.
    DiscontiguousData data;
    std::vector<std::uint8_t> reference;
    const auto regionCount = provider.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < regionCount; ++i) {
        // ConsumeBytes returns fewer bytes than asked when the input runs short, so the reference
        // grows by what was really returned, not by the size drawn.
        const auto bytes = provider.ConsumeBytes<std::uint8_t>(provider.ConsumeIntegralInRange<std::size_t>(0, 160));
        reference.insert(reference.end(), bytes.begin(), bytes.end());
        data.append(Data(std::as_bytes(std::span(bytes))));
    }
    const auto count = static_cast<std::ptrdiff_t>(reference.size());
    check(data.count() == count, "count");
    for (const auto& region : data.regions()) {
        check(region->count() > 0, "empty region stored");
    }

    // Slices, and slices of slices.
    for (int i = 0; i < 4; ++i) {
        auto lower = provider.ConsumeIntegralInRange<std::ptrdiff_t>(0, count);
        auto upper = provider.ConsumeIntegralInRange<std::ptrdiff_t>(0, count);
        // The bounds are drawn independently; swapping them gives the order that checkSlice and
        // the inner ranges rely on.
        if (lower > upper) {
            std::swap(lower, upper);
        }
        checkSlice(data, reference, lower, upper);
        const auto outer = data[Range(lower, upper)];
        // Inner bounds count from the start of the outer slice. With lower 10, upper 30 and an
        // inner range of 5 to 12, the bytes must match the reference from 15 up to 22.
        const auto innerLower = provider.ConsumeIntegralInRange<std::ptrdiff_t>(0, upper - lower);
        const auto innerUpper = provider.ConsumeIntegralInRange<std::ptrdiff_t>(innerLower, upper - lower);
        const auto inner = outer[Range(innerLower, innerUpper)];
        inner.withUnsafeBytes([&](std::span<const std::byte> bytes) {
            check(sameBytes(bytes, reference, static_cast<std::size_t>(lower + innerLower)), "nested slice bytes");
        });
    }

    // A reply over the bytes after a header-sized prefix, read in random steps.
    const auto start = std::min<std::ptrdiff_t>(count, provider.ConsumeIntegralInRange<std::ptrdiff_t>(0, 16));
    // Dropping the same prefix from the copy lets the reply's cursor index body directly. If start
    // equals count, both are empty.
    const std::vector<std::uint8_t> body(reference.begin() + start, reference.end());
    Reply reply(1, data[RangeFrom{start}]);
    check(reply.count() == static_cast<std::ptrdiff_t>(body.size()), "reply count");
    // Ends because each round draws at least one byte for failBody. If that was the last byte, the
    // switch draw returns its minimum, 0, and a final fuse_write_out read runs.
    while (provider.remaining_bytes() > 0) {
        const bool failBody = provider.ConsumeIntegralInRange<int>(0, 7) == 0;
        switch (provider.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: readRecord<fuse_write_out>(reply, body, failBody); break;
        case 1: readRecord<fuse_out_header>(reply, body, failBody); break;
        case 2: readRecord<fuse_dirent>(reply, body, failBody); break;
        case 3: readRecord<fuse_attr>(reply, body, failBody); break;
        case 4: readRecord<fuse_entry_out>(reply, body, failBody); break;
        case 5: {
            const auto before = reply.consumedCount();
            // Goes past the end on purpose. With 20 bytes and the cursor at 15, n ranges from 0 to
            // 28 and only 0 to 5 fit; 0 fits even at the end.
            const auto n = provider.ConsumeIntegralInRange<std::ptrdiff_t>(0, reply.count() + 8);
            const bool fits = n <= reply.unconsumedCount();
            try {
                reply.consumePart(n);
                check(fits && reply.consumedCount() == before + n, "skip");
            } catch (const ConsumableError&) {
                check(!fits && reply.consumedCount() == before, "failed skip");
            }
            break;
        }
        case 6: {
            const auto before = reply.consumedCount();
            const auto n = provider.ConsumeIntegralInRange<std::ptrdiff_t>(0, reply.count() + 8);
            const bool fits = n <= reply.unconsumedCount();
            try {
                reply.consumePart(n, [&](std::span<const std::byte> bytes) {
                    check(static_cast<std::ptrdiff_t>(bytes.size()) == n, "part size");
                    check(sameBytes(bytes, body, static_cast<std::size_t>(before)), "part bytes");
                    if (failBody) {
                        throw BodyFailure{};
                    }
                });
                // Reached only if nothing was thrown, so a swallowed body exception would fail
                // here.
                check(fits && !failBody && reply.consumedCount() == before + n, "part advance");
            } catch (const ConsumableError&) {
                check(!fits && reply.consumedCount() == before, "failed part");
            } catch (const BodyFailure&) {
                check(reply.consumedCount() == before, "part cursor after a failing body");
            }
            break;
        }
        default:
            // This case has no body to fail, so the flag decides whether to rewind. Without the
            // rewind the cursor could only move forward, and later reads would soon all run short.
            if (failBody) {
                reply.reset();
                check(reply.consumedCount() == 0, "reset");
            }
            break;
        }
        check(reply.unconsumedCount() == reply.count() - reply.consumedCount(), "unconsumed count");
    }

    // Whatever is left, taken at once.
    const auto left = reply.consumedCount();
    std::move(reply).consume([&](std::span<const std::byte> bytes) {
        check(static_cast<std::ptrdiff_t>(bytes.size()) == static_cast<std::ptrdiff_t>(body.size()) - left,
              "rest size");
        check(sameBytes(bytes, body, static_cast<std::size_t>(left)), "rest bytes");
    });
    return 0;
}
