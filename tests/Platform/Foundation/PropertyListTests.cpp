// Decoding values from XML and binary property lists, and the decoding errors.

#include "Platform/Foundation/PropertyList.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using Foundation::DecodingError;
using Foundation::PropertyListValue;

// Feeds one sample list to the parser in XML and in binary form and expects the same values from
// both, then provokes decoding errors. The binary form is made from the XML by libplist. The
// helper here returns a view that owns nothing, so the string has to outlive the parse call.
// Errors are caught and returned as values so that they can be compared.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string sample =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>"
    "<key>name</key><string>volume</string>"
    "<key>count</key><integer>2</integer>"
    "<key>list</key><array><string>a</string><string>b</string></array>"
    "</dict></plist>\n";

DecodingError decodingErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DecodingError& error) {
        return error;
    }
    // The value returned next merely satisfies the signature. It equals what some callers expect,
    // so this recorded failure is what exposes a body that did not throw.
    ADD_FAILURE() << "no decoding error";
    return DecodingError::dataCorrupted();
}

TEST(PropertyListTest, DecodesXMLAndBinaryLists) {
    plist_t parsed = nullptr;
    plist_from_xml(sample.data(), static_cast<uint32_t>(sample.size()), &parsed);
    ASSERT_NE(parsed, nullptr);
    char* binary = nullptr;
    uint32_t binarySize = 0;
    plist_to_bin(parsed, &binary, &binarySize);
    plist_free(parsed);
    // The length is passed because binary data may contain zero bytes. The copy lets the library's
    // buffer be freed at once.
    const std::string binaryText(binary, binarySize);
    std::free(binary);

    for (const std::string& data : {sample, binaryText}) {
        const auto root = PropertyListValue::parse(bytes(data));
        EXPECT_EQ(root["name"].string(), "volume");
        const auto list = root["list"].array();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].string(), "b");
    }
}

TEST(PropertyListTest, FailuresAreDecodingErrors) {
    const auto root = PropertyListValue::parse(bytes(sample));
    EXPECT_EQ(decodingErrorOf([&] { (void)root["missing"]; }), DecodingError::keyNotFound("missing"));
    EXPECT_EQ(decodingErrorOf([&] { (void)root["count"].string(); }), DecodingError::typeMismatch());
    EXPECT_EQ(decodingErrorOf([&] { (void)root["name"].array(); }), DecodingError::typeMismatch());
    // Looking up a key in an array is a type mismatch, not a missing key.
    EXPECT_EQ(decodingErrorOf([&] { (void)root["list"]["name"]; }), DecodingError::typeMismatch());
    // Empty input, plain text and an unclosed element all have to end in the same error.
    for (const std::string& data : {std::string(), std::string("not a property list"), std::string("<plist>")}) {
        EXPECT_EQ(decodingErrorOf([&] { (void)PropertyListValue::parse(bytes(data)); }),
                  DecodingError::dataCorrupted())
            << data;
    }
}

}  // namespace
