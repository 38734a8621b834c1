#pragma once
// The wire format of XPC messages: one message is one SOCK_SEQPACKET packet,
// a fixed header followed by the encoded body (a dictionary); descriptors ride
// alongside as SCM_RIGHTS in the same packet.
//
// Header (little-endian, 32 bytes):
//   magic u32 "VXPC" | version u16 | flags u16 | body length u32 |
//   descriptor count u32 | message id u64 | reply-to id u64
// Flags: 1 = the sender expects a reply, 2 = this is a reply (reply-to names
// the request). Every other bit must be clear.
//
// Body: one value, a tag byte followed by its payload:
//   0 null | 1 bool (u8 0 or 1) | 2 int64 (8) | 3 uint64 (8) |
//   4 string (u32 length, UTF-8 without NUL) | 5 data (u32 length, bytes) |
//   6 uuid (16) | 7 file descriptor (u32 index) | 8 endpoint (u32 index) |
//   9 array (u32 count, values) | 10 dictionary (u32 count, (key, value)*:
//   keys as strings without a tag, strictly ascending, no duplicates)
// Each received descriptor is named by exactly one index.
//
// The decoder trusts nothing: every length is checked against the bytes that
// are left, nesting is bounded, text must be valid, descriptors must all be
// used once and endpoints must be sockets. A rejected packet yields nothing
// and every descriptor that came with it is closed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/XPC/Object.h"

namespace XPC::Wire {

inline constexpr std::uint32_t magic = 0x43505856;  // "VXPC"
inline constexpr std::uint16_t version = 1;
inline constexpr std::size_t headerSize = 32;
inline constexpr std::size_t maximumMessageSize = 64 * 1024;  // header included
inline constexpr std::size_t maximumDepth = 32;
inline constexpr std::size_t maximumDescriptors = 16;

inline constexpr std::uint16_t flagExpectsReply = 1;
inline constexpr std::uint16_t flagIsReply = 2;

struct Encoded {
    std::vector<std::uint8_t> bytes;
    /// Descriptors to attach, borrowed from the message's objects: valid while
    /// the message is alive.
    std::vector<int> descriptors;
};

/// Encodes `message` (a dictionary). Nothing when the message would break the
/// limits or holds invalid text. Objects that cannot travel (errors,
/// connections) are a broken invariant of the caller and stop the process.
std::optional<Encoded> encode(const Object& message, std::uint64_t messageId, std::uint64_t replyTo,
                              bool expectsReply);

struct Decoded {
    std::uint64_t messageId = 0;
    std::uint64_t replyTo = 0;  // non-zero for replies
    bool expectsReply = false;
    Object message;             // a dictionary
};

/// Decodes one packet. Takes over every descriptor in `descriptors`: on success
/// they belong to objects of the message, on failure they are closed.
std::optional<Decoded> decode(std::span<const std::uint8_t> packet, std::vector<int> descriptors);

}  // namespace XPC::Wire
