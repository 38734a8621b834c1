#pragma once
// A name of the host's file-system interface: the bytes of a file name (or of
// an extended attribute's name, a symbolic link's target, a volume's name),
// with a text form when those bytes are UTF-8.
//
// The bytes are kept exactly as given. A name that travels to a FUSE process
// is sent with a zero byte after it, so a name that itself contains a zero
// byte would arrive cut short there: operations that send names check
// `containsZeroByte()` first. Other bytes are allowed as they are (a name need
// not be text).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace FSKit {

class FSFileName {
public:
    /// The name whose bytes are the UTF-8 bytes of `string`.
    explicit FSFileName(std::string_view string) : bytes_(string) {}
    explicit FSFileName(const char* string) : bytes_(string) {}
    /// The name made of `data`, whatever bytes they are.
    explicit FSFileName(std::span<const std::uint8_t> data)
        : bytes_(reinterpret_cast<const char*>(data.data()), data.size()) {}

    /// The name's bytes.
    std::span<const std::uint8_t> data() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }
    std::size_t size() const noexcept { return bytes_.size(); }

    /// The name as text; nothing when its bytes are not well-formed UTF-8.
    std::optional<std::string> string() const;

    bool containsZeroByte() const noexcept { return bytes_.find('\0') != std::string::npos; }

    friend bool operator==(const FSFileName&, const FSFileName&) = default;

private:
    std::string bytes_;
};

}  // namespace FSKit
