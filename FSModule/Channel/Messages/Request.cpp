/*
 * Assembles the bytes of a FUSE request and numbers it. A part only records a size with a writer,
 * or existing data; nothing is written until a request is constructed. The constructor draws an
 * id, adds up the part sizes, puts a header in front as one more managed part, then walks the list
 * once and appends regions to `data_`. Sizes are checked before anything is appended, so the later
 * arithmetic relies on that check.
 */
#include "FSModule/Channel/Messages/Request.h"

#include <limits>

#include "Platform/Base/Fatal.h"

namespace ZKChannel {

// The initializer is stored here and runs during construction of a request, so whatever it
// captures by reference must live until then. A part used in two requests runs it once for each.
Request::Part Request::Part::managed(std::ptrdiff_t byteCount, Initializer initializer) {
    Base::precondition(byteCount >= 0, "A part cannot have a negative byte count");
    return Part(Managed{byteCount, std::move(initializer)});
}

Request::Part Request::Part::unmanaged(DiscontiguousData data) {
    return Part(Unmanaged{std::move(data)});
}

Request::Part Request::Part::unmanaged(const Data& data) {
    return unmanaged(DiscontiguousData(data));
}

const Request::Part& Request::Part::nullByte() {
    static const Part part = unmanaged(Data(std::as_bytes(std::span("", 1))));
    return part;
}

std::ptrdiff_t Request::Part::count() const noexcept {
    if (const auto* managed = std::get_if<Managed>(&value_)) {
        return managed->byteCount;
    }
    return std::get<Unmanaged>(value_).data.count();
}

std::uint64_t Request::Unique::next() {
    // Made once, on first use; C++ makes that initialisation thread-safe.
    static Counter protectedNextUnique(1);
    return next(protectedNextUnique);
}

std::uint64_t Request::Unique::next(Counter& counter) {
    // Reading and advancing happen under one lock, so two threads cannot draw the same id from a
    // counter.
    return counter.withLock([](std::uint64_t& value) {
        const auto unique = value;
        value = unique == std::numeric_limits<std::uint64_t>::max() ? 1 : unique + 1;
        return unique;
    });
}

Request::Request(fuse_opcode operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
                 std::uint32_t process, const std::vector<Part>& parts)
    : unique_(Unique::next()) {
    std::ptrdiff_t partsCount = 0;
    for (const auto& part : parts) {
        // A wrapped sum could look small or negative and slip past the 32-bit limit below.
        if (__builtin_add_overflow(partsCount, part.count(), &partsCount)) [[unlikely]] {
            Base::fatalError("Request parts overflow");
        }
    }
    constexpr auto headerCount = static_cast<std::ptrdiff_t>(sizeof(fuse_in_header));
    // The header's 40 bytes count towards `len`, so the parts may total at most 4294967255 bytes.
    if (partsCount > static_cast<std::ptrdiff_t>(std::numeric_limits<std::uint32_t>::max()) - headerCount)
        [[unlikely]] {
        Base::fatalError("Request does not fit in 32 bits");
    }
    const fuse_in_header header{
        .len = static_cast<std::uint32_t>(headerCount + partsCount),
        .opcode = operation.rawValue,
        .unique = unique_,
        .nodeid = node,
        .uid = user,
        .gid = group,
        .pid = process,
        .padding = 0,
    };
    const auto headerPart = Part::managed<fuse_in_header>([&](fuse_in_header& record) { record = header; });

    // Cut the list (header first) into maximal runs of managed parts; each run
    // becomes one zero-filled region, each unmanaged part keeps its regions.
    std::vector<const Part*> list;
    list.reserve(parts.size() + 1);
    list.push_back(&headerPart);
    for (const auto& part : parts) {
        list.push_back(&part);
    }
    for (std::size_t i = 0; i < list.size();) {
        // Even an unmanaged part of 0 bytes ends a run: managed parts after it start a new region.
        if (const auto* unmanaged = std::get_if<Part::Unmanaged>(&list[i]->value_)) {
            data_.append(unmanaged->data.regions());
            ++i;
            continue;
        }
        // The part at `i` is managed here, so the run holds at least one part and the outer loop
        // always advances.
        std::size_t end = i;
        std::ptrdiff_t runCount = 0;
        while (end < list.size() && std::holds_alternative<Part::Managed>(list[end]->value_)) {
            runCount += list[end]->count();
            ++end;
        }
        data_.append(runCount, true, [&](std::span<std::byte> run) {
            std::size_t offset = 0;
            // Records are packed without padding: after the 40-byte header, a 5-byte part starts
            // at 40 and the next at 45. A part with no initializer still takes up its bytes, which
            // stay zero.
            for (std::size_t k = i; k < end; ++k) {
                const auto& managed = std::get<Part::Managed>(list[k]->value_);
                if (managed.initializer) {
                    managed.initializer(run.data() + offset);
                }
                offset += static_cast<std::size_t>(managed.byteCount);
            }
        });
        i = end;
    }
}

Request Request::destroy() {
    return Request(FUSE_DESTROY, 1, 0, 0, 0);
}

Request Request::statfs() {
    return Request(FUSE_STATFS, 1, 0, 0, 0);
}

}  // namespace ZKChannel
