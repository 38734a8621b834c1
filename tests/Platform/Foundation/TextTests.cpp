// UTF-8 decoding with repair, trimming, percent escapes and file URLs.

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/URL.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Foundation;

const std::string replacement = "\xEF\xBF\xBD";

std::string decode(std::string_view bytes) {
    return decodingUTF8({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(TextTest, DecodingReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = replacement;
    const Case cases[] = {
        {"", ""},
        {"/dev/disk4", "/dev/disk4"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE"},  // é € 💾
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\x80", r + r},                  // overlong: C0 is never a lead byte
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x92", r},                  // truncated at the end: one subpart
        {"\xE2\x82" "x", r + "x"},            // truncated before an ASCII byte
        {"\x80\xBF", r + r},                  // lone continuation bytes
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(decode(testCase.bytes), testCase.text) << testing::PrintToString(testCase.bytes);
        EXPECT_EQ(isValidUTF8(testCase.bytes), testCase.bytes == testCase.text);
    }
}

TEST(TextTest, TrimmingRemovesWhitespaceAndLineEndsAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/disk4\t\t\n", "/dev/disk4"},
        {" \r\n\v\f/dev/disk4", "/dev/disk4"},
        {"a b\tc", "a b\tc"},                                   // inner white space stays
        {"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE3\x80\x80", "x"},      // NEL, NBSP, LINE SEPARATOR, IDEOGRAPHIC SPACE
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},                     // ZERO WIDTH SPACE is not white space
        {" \t\n ", ""},
        {"", ""},
    };
    for (const auto& [input, output] : cases) {
        EXPECT_EQ(trimmingWhitespaceAndNewlines(input), output) << testing::PrintToString(input);
    }
}

TEST(TextTest, RemovingPercentEncoding) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/tmp/a%20b.dmg", "/tmp/a b.dmg"},
        {"/tmp/plain.dmg", "/tmp/plain.dmg"},
        {"%2f%2F%41", "//A"},
        {"%C3%A9", "\xC3\xA9"},
        {"100%", std::nullopt},     // "%" at the end
        {"%2", std::nullopt},       // one digit only
        {"%zz", std::nullopt},      // not hexadecimal
        {"%FF", std::nullopt},      // not UTF-8 once decoded
        {"%C3", std::nullopt},      // truncated sequence
        {"%2520", "%20"},           // decoded once, not twice
    };
    for (const auto& [input, output] : cases) {
        EXPECT_EQ(removingPercentEncoding(input), output) << input;
    }
}

TEST(URLTest, FileURLKeepsItsPathAndNamesItsLastComponent) {
    const URL device = URL::fileURLWithPath("/dev/disk4");
    EXPECT_EQ(device.path(), "/dev/disk4");
    EXPECT_EQ(URL::fileURLWithPath("/tmp/a%20b").path(), "/tmp/a%20b");
    EXPECT_EQ(device, URL::fileURLWithPath("/dev/disk4"));
    EXPECT_NE(device, URL::fileURLWithPath("/dev/disk40"));

    const std::pair<std::string, std::string> lastComponents[] = {
        {"/dev/disk4", "disk4"}, {"/tmp/dir/", "dir"}, {"name", "name"}, {"/", "/"}, {"", ""},
    };
    for (const auto& [path, component] : lastComponents) {
        EXPECT_EQ(URL::fileURLWithPath(path).lastPathComponent(), component) << path;
    }
    EXPECT_EQ(URL::fileURLWithPath("/tmp").appendingPathComponent("x.dmg").path(), "/tmp/x.dmg");
    EXPECT_EQ(URL::fileURLWithPath("/tmp/").appendingPathComponent("x.dmg").path(), "/tmp/x.dmg");
}

}  // namespace
