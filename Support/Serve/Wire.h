#pragma once
// What the serving side reads from a request's body and what it answers.
//
// A request body is untrusted: every record is taken only when the body holds
// all of its bytes, and every name only when a zero byte ends it. Records are
// copied out byte-wise, never read in place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "FSModule/Channel/Messages/FuseKernel.h"

namespace Serve {

using Bytes = std::vector<std::byte>;

/// The unknown-inode value of a directory entry: the reader must look the
/// name up to learn its node.
inline constexpr std::uint64_t kUnknownNode = 0xFFFFFFFF;

/// Opcodes this side answers beyond those the module lists as its own.
inline constexpr ZKChannel::fuse_opcode FUSE_REMOVEXATTR{24};

/// Bits of `fuse_setattr_in.valid` a peer may set to ask for the current time.
inline constexpr std::uint32_t FATTR_ATIME_NOW = 0x00000080;
inline constexpr std::uint32_t FATTR_MTIME_NOW = 0x00000100;

/// Open flags as the wire carries them (the module's platform values), and
/// the extended-attribute and rename flags.
namespace WireFlags {
inline constexpr std::uint32_t kAccessMode = 0x3;  // O_RDONLY 0, O_WRONLY 1, O_RDWR 2
inline constexpr std::uint32_t kAppend = 0x8;
inline constexpr std::uint32_t kCreate = 0x200;
inline constexpr std::uint32_t kTruncate = 0x400;
inline constexpr std::uint32_t kExclusive = 0x800;
inline constexpr std::uint32_t kSymlink = 0x200000;  // open the link itself

inline constexpr std::uint32_t kXattrNoFollow = 0x1;
inline constexpr std::uint32_t kXattrCreate = 0x2;
inline constexpr std::uint32_t kXattrReplace = 0x4;

inline constexpr std::uint32_t kRenameExchange = 0x2;
inline constexpr std::uint32_t kRenameNoReplace = 0x4;
}  // namespace WireFlags

/// The answer to one request: an error number, or a payload after the reply
/// header; FUSE_FORGET gets none at all.
struct Answer {
    int error = 0;
    Bytes payload;
    bool silent = false;

    static Answer failure(int error) { return {error, {}, false}; }
    static Answer none() { return {0, {}, true}; }
    static Answer empty() { return {}; }

    /// A payload of the records given, back to back.
    template <class... Records>
    static Answer of(const Records&... records) {
        Answer answer;
        (answer.append(records), ...);
        return answer;
    }

    template <class T>
    void append(const T& record) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto at = payload.size();
        payload.resize(at + sizeof(T));
        std::memcpy(payload.data() + at, &record, sizeof(T));
    }
};

/// Reads a request body front to back.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::byte> body) : body_(body) {}

    /// The next record of type T, or nothing when the body is too short.
    template <class T>
    std::optional<T> record() {
        static_assert(std::is_trivially_copyable_v<T>);
        if (body_.size() - offset_ < sizeof(T)) {
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, body_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }

    /// The next name up to its zero byte (which is consumed), or nothing when
    /// no zero byte ends it.
    std::optional<std::string_view> name() {
        const auto rest = body_.subspan(offset_);
        const auto* begin = reinterpret_cast<const char*>(rest.data());
        const auto* end = static_cast<const char*>(std::memchr(begin, 0, rest.size()));
        if (end == nullptr) {
            return std::nullopt;
        }
        offset_ += static_cast<std::size_t>(end - begin) + 1;
        return std::string_view(begin, static_cast<std::size_t>(end - begin));
    }

    /// The bytes not read yet.
    std::span<const std::byte> rest() const { return body_.subspan(offset_); }

private:
    std::span<const std::byte> body_;
    std::size_t offset_ = 0;
};

}  // namespace Serve
