/*
 * Checks the object handles of the XPC layer with no connection involved. Objects are built
 * through the static makers of Object, changed through a handle and read back by kind, where a
 * mismatch yields an empty result instead of a conversion. The later tests cover descriptor
 * ownership, replies, and XPCDictionary, a typed wrapper over a dictionary object.
 */
#include "Platform/XPC/Object.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/XPC/XPCDictionary.h"

namespace XPC {
namespace {

TEST(ObjectTests, DictionariesGetSetAndRemoveByKey) {
    Object dictionary = Object::dictionary();
    dictionary.set("Operation", Object::string("version"));
    dictionary.set("Success", Object::boolean(true));
    dictionary.set("Version", Object::int64(-2));
    EXPECT_EQ(dictionary.count(), 3u);
    EXPECT_EQ(*dictionary.get("Operation").stringValue(), "version");
    EXPECT_EQ(dictionary.get("Success").boolValue(), true);
    EXPECT_EQ(dictionary.get("Version").int64Value(), -2);

    // Reading as another kind finds nothing; so does a missing key.
    EXPECT_FALSE(dictionary.get("Operation").boolValue());
    EXPECT_EQ(dictionary.get("Version").stringValue(), nullptr);
    EXPECT_FALSE(dictionary.get("Missing"));

    // Setting an empty handle removes the key, so with the remove below the count falls from 3 to
    // 1 and only "Operation" is left.
    dictionary.set("Success", Object());
    dictionary.remove("Version");
    EXPECT_EQ(dictionary.count(), 1u);

    // Copies of a handle are one object.
    Object alias = dictionary;
    // A null object is a value, unlike the empty handle above, so it is stored and the count goes
    // from 1 to 2.
    alias.set("Added", Object::null());
    EXPECT_EQ(dictionary.count(), 2u);
    EXPECT_EQ(alias, dictionary);
    // Equality is identity, not content: two separately made empty dictionaries differ.
    EXPECT_NE(Object::dictionary(), Object::dictionary());
}

TEST(ObjectTests, StringsAreCutAtTheirFirstNul) {
    // The explicit length 5 carries the NUL into the view; a plain literal would already end
    // there.
    EXPECT_EQ(*Object::string(std::string_view("ab\0cd", 5)).stringValue(), "ab");
}

TEST(ObjectTests, DescriptionShowsKindsAndContents) {
    Object options = Object::array();
    options.append(Object::string("ro"));
    options.append(Object::string("a \"b\""));
    EXPECT_EQ(options.description(), R"(<array: [<string: "ro">, <string: "a \"b\"">]>)");

    Object dictionary = Object::dictionary();
    // Keys go in as b, a, c but are described in sorted order.
    dictionary.set("b", Object::uint64(7));
    dictionary.set("a", Object::uuid({0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}));
    dictionary.set("c", Object::data("\x01\x02", 2));
    EXPECT_EQ(dictionary.description(),
              R"(<dictionary: {"a" => <uuid: 12340000-0000-0000-0000-0000000000AB>, "b" => <uint64: 7>, )"
              R"("c" => <data: 2 bytes, 0x0102>}>)");
    EXPECT_EQ(errorConnectionInterrupted().description(), "<error: Connection interrupted>");
}

TEST(ObjectTests, FileDescriptorObjectsKeepTheirOwnDuplicate) {
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    Object handle = Object::fileDescriptor(pipe[1]);
    ASSERT_TRUE(handle);
    close(pipe[1]);  // the caller's descriptor stays the caller's

    const int first = handle.dupFileDescriptor();
    const int second = handle.dupFileDescriptor();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(write(first, "x", 1), 1);
    close(first);
    close(second);
    handle = Object();  // the object's duplicate closes: the pipe reaches its end
    char buffer[2];
    EXPECT_EQ(read(pipe[0], buffer, 2), 1);
    // read returns 0 only once every write end is closed; a duplicate left open would make this
    // call block.
    EXPECT_EQ(read(pipe[0], buffer, 2), 0);
    close(pipe[0]);

    EXPECT_FALSE(Object::fileDescriptor(-1));
    EXPECT_EQ(Object::string("x").dupFileDescriptor(), -1);
}

TEST(ObjectTests, OnlyReceivedRequestsHaveReplies) {
    EXPECT_FALSE(Object::createReply(Object::dictionary()));
    EXPECT_FALSE(Object::createReply(Object::string("x")));
    EXPECT_EQ(Object::dictionary().remoteConnection(), nullptr);
}

TEST(ObjectTests, XPCDictionaryTypedValues) {
    XPCDictionary dictionary;
    dictionary.set("Operation", "volume-advertise");
    dictionary.set("Success", true);
    // The integer type picks the kind stored: 2 would fit std::uint64_t too, yet reading it as one
    // below gives nothing.
    dictionary.set("Version", std::int64_t{2});
    dictionary.set("Name", std::optional<std::string>("disk4"));
    EXPECT_EQ(dictionary.get<std::string>("Operation"), "volume-advertise");
    EXPECT_EQ(dictionary.get<bool>("Success"), true);
    EXPECT_EQ(dictionary.get<std::int64_t>("Version"), 2);
    EXPECT_EQ(dictionary.get<std::uint64_t>("Version"), std::nullopt);
    EXPECT_EQ(dictionary.get<bool>("Operation"), std::nullopt);
    EXPECT_TRUE(dictionary["Name"]);

    dictionary.set("Name", std::optional<std::string>());  // an absent value removes the key
    EXPECT_FALSE(dictionary["Name"]);
    EXPECT_EQ(dictionary.object().count(), 3u);
}

TEST(ObjectDeathTests, XPCDictionaryNeedsADictionary) {
    // The constructor ends the process, so EXPECT_DEATH runs it in a child and matches its error
    // output.
    EXPECT_DEATH(XPCDictionary(Object::string("x")), "Fatal error: XPCDictionary made from an object");
}

}  // namespace
}  // namespace XPC
