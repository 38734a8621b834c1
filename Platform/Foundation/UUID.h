#pragma once
// `UUID`: a 16-byte universally unique identifier, the value the system names
// volumes by. A value type: compared, ordered and hashed by its bytes.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace Foundation {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// A new random UUID (version 4, variant 1). Throws when the system has
    /// no source of randomness.
    UUID() {
        std::random_device source;
        for (std::size_t i = 0; i < bytes_.size(); i += 4) {
            const auto word = static_cast<std::uint32_t>(source());
            for (std::size_t j = 0; j < 4; ++j) {
                bytes_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
            }
        }
        bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
        bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
    }

    /// The UUID made of exactly these bytes.
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    const Bytes& bytes() const { return bytes_; }

    /// Upper-case hexadecimal in the 8-4-4-4-12 form,
    /// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uuidString() const {
        static constexpr std::string_view digits = "0123456789ABCDEF";
        std::string text;
        text.reserve(36);
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) {
                text += '-';
            }
            text += digits[bytes_[i] >> 4];
            text += digits[bytes_[i] & 0x0F];
        }
        return text;
    }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

}  // namespace Foundation

template <>
struct std::hash<Foundation::UUID> {
    std::size_t operator()(const Foundation::UUID& uuid) const noexcept {
        // FNV-1a over the bytes.
        std::uint64_t hash = 14695981039346656037ull;
        for (std::uint8_t byte : uuid.bytes()) {
            hash = (hash ^ byte) * 1099511628211ull;
        }
        return static_cast<std::size_t>(hash);
    }
};
