#pragma once
// A FUSE request: a fresh unique id and the bytes of its `fuse_in_header`
// followed by its parts, laid out as a `DiscontiguousData` that the channel
// writes unchanged.
//
// Parts are either managed (fixed-size records the builder allocates,
// zero-fills and lets the caller write in place; consecutive managed parts,
// the header included, share one region) or unmanaged (caller data whose
// regions become the request's regions without a copy). A read request is
// therefore one 80-byte region; a request that carries a name is the header
// and leading records in one region, then the name's own regions.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "FSModule/Channel/Data/Data.h"
#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Channel/Messages/Message.h"
#include "FSModule/Foundation/Concurrency/Protected.h"

namespace ZKChannel {

class Request final : public Message {
public:
    class Part {
    public:
        /// Writes a managed record in place, given the address of its first
        /// byte (not necessarily aligned for any record type).
        using Initializer = std::function<void(std::byte* record)>;

        /// A record of `byteCount` bytes, zero-filled, then written by
        /// `initializer`. A negative byte count is a fatal precondition.
        static Part managed(std::ptrdiff_t byteCount, Initializer initializer);

        /// A record of type `T`, all zero unless `update(T&)` changes it.
        template <class T>
        static Part managed() {
            return managed<T>([](T&) {});
        }

        template <class T, class Update>
            requires std::invocable<Update&, T&>
        static Part managed(Update update) {
            static_assert(std::is_trivially_copyable_v<T>, "records are copied byte-wise");
            return managed(static_cast<std::ptrdiff_t>(sizeof(T)),
                           [update = std::move(update)](std::byte* record) mutable {
                               T value;
                               std::memcpy(&value, record, sizeof(T));
                               update(value);
                               std::memcpy(record, &value, sizeof(T));
                           });
        }

        /// Caller data sent as it is: its regions become the request's.
        static Part unmanaged(DiscontiguousData data);

        /// One buffer sent as it is (an empty buffer is a part of 0 bytes).
        static Part unmanaged(const Data& data);

        /// The one zero byte that ends a name on the wire, as its own part.
        static const Part& nullByte();

        /// The part's byte count.
        std::ptrdiff_t count() const noexcept;

    private:
        friend class Request;

        struct Managed {
            std::ptrdiff_t byteCount;
            Initializer initializer;
        };
        struct Unmanaged {
            DiscontiguousData data;
        };

        explicit Part(std::variant<Managed, Unmanaged> value) : value_(std::move(value)) {}

        std::variant<Managed, Unmanaged> value_;
    };

    /// Unique ids: a counter that starts at 1 and never yields 0, the marker of
    /// notifications. Ids are drawn when a request is built, not when it is sent.
    class Unique {
    public:
        using Counter = ZKFoundation::Protected<std::uint64_t>;

        /// The next id of the process-wide counter.
        static std::uint64_t next();

        /// Returns `counter`'s value and advances it under its lock; after the
        /// largest value comes 1.
        static std::uint64_t next(Counter& counter);
    };

    /// Builds a request with the next unique id: a `fuse_in_header` with
    /// `len` = 40 + the parts' bytes, then the parts in order. A total that
    /// does not fit in 32 bits is a fatal precondition.
    Request(fuse_opcode operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
            std::uint32_t process, const std::vector<Part>& parts);

    /// The same with the parts as arguments.
    template <class... Parts>
        requires(std::same_as<std::remove_cvref_t<Parts>, Part> && ...)
    Request(fuse_opcode operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
            std::uint32_t process, Parts&&... parts)
        : Request(operation, node, user, group, process, std::vector<Part>{std::forward<Parts>(parts)...}) {}

    /// FUSE_DESTROY on node 1 with no parts; every call draws a new id.
    static Request destroy();
    /// FUSE_STATFS on node 1 with no parts; every call draws a new id.
    static Request statfs();

    std::uint64_t unique() const noexcept { return unique_; }
    const DiscontiguousData& data() const noexcept override { return data_; }

private:
    std::uint64_t unique_;
    DiscontiguousData data_;
};

}  // namespace ZKChannel
