#pragma once
// The text conversions the platform's string type offers and the Parts use:
// UTF-8 decoding with repair, trimming white space and line ends, and removing
// percent escapes. Text is UTF-8 in a std::string throughout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Foundation {

/// `bytes` as UTF-8 text; each maximal ill-formed subsequence (as Unicode
/// defines it) becomes one U+FFFD REPLACEMENT CHARACTER.
std::string decodingUTF8(std::span<const std::uint8_t> bytes);

/// True when `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

/// `text` without the white space and line ends at either end: the Unicode
/// space separators, tab, and the line ends U+000A to U+000D, U+0085, U+2028
/// and U+2029. `text` must be well-formed UTF-8.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

/// `text` with every "%XY" (two hexadecimal digits, either case) replaced by
/// the byte 0xXY; nothing when a "%" is not followed by two hexadecimal
/// digits or when the result is not well-formed UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

}  // namespace Foundation
