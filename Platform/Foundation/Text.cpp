/*
 * Everything here that must understand UTF-8 goes through one decoder, which takes a single step
 * at the front of a byte span and reports how far to advance. Repair, validation and trimming are
 * loops over that step, differing in what they do with an ill-formed one. Percent decoding works
 * on plain bytes and validates its result at the end.
 */
#include "Platform/Foundation/Text.h"

#include <algorithm>
#include <array>

namespace Foundation {

namespace {

// One step of UTF-8 decoding at the start of `bytes` (not empty).
struct Step {
    // At least 1 even when invalid, so callers that drop this many bytes always make progress.
    std::size_t length;  // bytes taken
    bool valid;          // a well-formed sequence, or a maximal ill-formed subpart
    char32_t scalar;     // the decoded value when valid
};

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Well-formed sequences as Unicode lists them (Table 3-7): the lead byte fixes
// the length and the range of the second byte; later bytes are 80..BF.
Step decodeStep(std::span<const std::uint8_t> bytes) {
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80) {
        return {1, true, lead};
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t scalar = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        // After E0, a second byte below A0 would be overlong; after ED, one above 9F would encode
        // a surrogate (U+D800 to U+DFFF).
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false, 0};
    }
    for (std::size_t index = 1; index < length; ++index) {
        const bool inRange = index < bytes.size() &&
                             (index == 1 ? bytes[index] >= low && bytes[index] <= high : isContinuation(bytes[index]));
        if (!inRange) {
            // The offending byte is not consumed, as it may start the next character: E2 82 41
            // gives an invalid step of length 2, then "A".
            return {index, false, 0};
        }
        // Each later byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        scalar = (scalar << 6) | (bytes[index] & 0x3F);
    }
    return {length, true, scalar};
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool isWhitespaceOrNewline(char32_t scalar) {
    static constexpr std::array<char32_t, 9> others = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return (scalar >= 0x09 && scalar <= 0x0D) || (scalar >= 0x2000 && scalar <= 0x200A) ||
           std::find(others.begin(), others.end(), scalar) != others.end();
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string decodingUTF8(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const Step step = decodeStep(bytes);
        if (step.valid) {
            text.append(reinterpret_cast<const char*>(bytes.data()), step.length);
        } else {
            // Three bytes can replace a single bad one, so the text may outgrow the space reserved
            // above.
            text.append("\xEF\xBF\xBD");
        }
        bytes = bytes.subspan(step.length);
    }
    return text;
}

bool isValidUTF8(std::string_view text) {
    auto bytes = bytesOf(text);
    while (!bytes.empty()) {
        const Step step = decodeStep(bytes);
        if (!step.valid) {
            return false;
        }
        bytes = bytes.subspan(step.length);
    }
    return true;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    auto bytes = bytesOf(text);
    while (!bytes.empty()) {
        const Step step = decodeStep(bytes);
        if (!step.valid || !isWhitespaceOrNewline(step.scalar)) {
            break;
        }
        bytes = bytes.subspan(step.length);
    }
    while (!bytes.empty()) {
        // Walks back from the last byte over continuation bytes to the lead byte of the final
        // character, since the decoder only runs forwards.
        std::size_t start = bytes.size() - 1;
        while (start > 0 && isContinuation(bytes[start])) {
            --start;
        }
        const Step step = decodeStep(bytes.subspan(start));
        // The character must end exactly where the text does. With 20 80 the walk stops at the
        // space, which decodes to length 1 of 2, so the stray byte ends the trimming.
        if (!step.valid || start + step.length != bytes.size() || !isWhitespaceOrNewline(step.scalar)) {
            break;
        }
        bytes = bytes.first(start);
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            result.push_back(text[index]);
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2 and fails, "%41" has size 3 and
        // passes.
        if (index + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[index + 1]);
        const int low = hexValue(text[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, a "/". Decoded bytes are not scanned again, so "%2541"
        // becomes "%41".
        result.push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    // Checked only once complete, because one character can span several escapes: "%C3%A9" is
    // valid, "%C3" alone is not.
    if (!isValidUTF8(result)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace Foundation
