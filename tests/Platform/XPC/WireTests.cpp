/*
 * Tests the packet format from both sides: encode and decode against each other, and decode
 * against packets laid out by hand. put32, put64, text and count write the primitives, entry wraps
 * one value in a dictionary body, and packet puts a header in front whose fields a case may
 * falsify. Malformed packets must yield no result and leave no descriptor open, while encode must
 * refuse messages beyond the limits. A message holding a kind that cannot be sent ends the process
 * instead.
 */
#include "Platform/XPC/Wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "XPCTestSupport.h"

namespace XPC::Wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, whatever the machine's own order: 0x12345678 becomes 78 56 34 12.
void put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A length of four bytes, then the characters with no terminator: "ab" gives 2 0 0 0 'a' 'b'. A
// NUL inside the view is kept, which the NUL case relies on.
Bytes text(std::string_view value) {
    Bytes out;
    put32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes count(std::uint32_t value) {
    Bytes out;
    put32(out, value);
    return out;
}

// The defaults make a valid message that is no reply and wants none. In flags, 1 asks for a reply
// and 2 marks a reply, which must then name its request in replyTo.
struct Header {
    std::uint32_t magic = Wire::magic;
    std::uint16_t version = Wire::version;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> bodyLength;
    std::uint32_t descriptors = 0;
    std::uint64_t id = 1;
    std::uint64_t replyTo = 0;
};

// Runs edit before anything is written, so a case can spoil one field and keep the rest valid. The
// header takes 32 bytes, written field by field, so padding in the struct never reaches the
// packet.
Bytes packet(const Bytes& body, const std::function<void(Header&)>& edit = {}) {
    Header header;
    if (edit) {
        edit(header);
    }
    Bytes out;
    put32(out, header.magic);
    out.push_back(static_cast<std::uint8_t>(header.version));
    out.push_back(static_cast<std::uint8_t>(header.version >> 8));
    out.push_back(static_cast<std::uint8_t>(header.flags));
    out.push_back(static_cast<std::uint8_t>(header.flags >> 8));
    put32(out, header.bodyLength.value_or(static_cast<std::uint32_t>(body.size())));
    put32(out, header.descriptors);
    put64(out, header.id);
    put64(out, header.replyTo);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A dictionary body holding one entry.
Bytes entry(std::string_view key, const Bytes& value) {
    // For key "k" and value {42} this gives 10, 1 0 0 0, 1 0 0 0, 'k', 42: tag, number of entries,
    // key length, key, value.
    return concat({{10}, count(1), text(key), value});
}

// Opens real descriptors that the caller must close or hand on. Pipes come in pairs, so an odd
// number opens one too many: for 1, a pipe is made and its write end closed again.
std::vector<int> pipeEnds(std::size_t number) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < number; i += 2) {
        int pipe[2];
        EXPECT_EQ(pipe2(pipe, O_CLOEXEC), 0);
        fds.push_back(pipe[0]);
        fds.push_back(pipe[1]);
    }
    if (fds.size() > number) {
        close(fds.back());
        fds.pop_back();
    }
    return fds;
}

TEST(WireTests, EveryKindRoundTrips) {
    Object message = Object::dictionary();
    message.set("null", Object::null());
    message.set("bool", Object::boolean(true));
    message.set("int64", Object::int64(-9));
    message.set("uint64", Object::uint64(~std::uint64_t{0}));
    message.set("string", Object::string("Grüße"));
    message.set("data", Object::data("\0\1\2", 3));
    message.set("uuid", Object::uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    Object inner = Object::array();
    inner.append(Object::dictionary());
    inner.append(Object::string(""));
    message.set("array", inner);
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    message.set("fd", Object::fileDescriptor(pipe[1]));
    close(pipe[1]);

    const auto encoded = encode(message, 7, 0, true);
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->descriptors.size(), 1u);
    // What the kernel does for SCM_RIGHTS: the receiver gets its own duplicate.
    const auto decoded = decode(encoded->bytes, {dup(encoded->descriptors[0])});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->messageId, 7u);
    EXPECT_TRUE(decoded->expectsReply);
    EXPECT_EQ(decoded->replyTo, 0u);
    const std::string expected = message.description();
    // Descriptions compare the whole tree by content; == would fail, since the decoded message is
    // another object.
    EXPECT_EQ(decoded->message.description(), expected);

    const int received = decoded->message.get("fd").dupFileDescriptor();
    ASSERT_GE(received, 0);
    EXPECT_EQ(write(received, "!", 1), 1);
    char byte;
    EXPECT_EQ(read(pipe[0], &byte, 1), 1);
    close(received);
    close(pipe[0]);

    const auto reply = encode(Object::dictionary(), 3, 7, false);
    ASSERT_TRUE(reply);
    const auto decodedReply = decode(reply->bytes, {});
    ASSERT_TRUE(decodedReply);
    EXPECT_EQ(decodedReply->replyTo, 7u);
    EXPECT_FALSE(decodedReply->expectsReply);
}

TEST(WireTests, MalformedPacketsAreRejectedAndTheirDescriptorsClosed) {
    const Bytes empty = {10, 0, 0, 0, 0};  // an empty dictionary
    const Bytes whole = packet(empty);
    const Bytes fdEntry = entry("fd", concat({{7}, count(0)}));
    Bytes deep;
    // Builds maximumDepth + 2 arrays, each but the last holding the next, around a value of tag 0;
    // a level costs five bytes, the tag 9 and a count of 1.
    for (std::size_t i = 0; i <= maximumDepth + 1; ++i) {
        deep.push_back(9);
        put32(deep, 1);
    }
    deep.push_back(0);

    // The empty dictionary is 5 bytes long, so body lengths of 6 and 4 miss by one on either side,
    // and 20 bytes end inside the 32-byte header.
    const struct {
        const char* what;
        Bytes packet;
        // How many real descriptors go along, set apart from the number the header claims so that
        // the two can disagree.
        std::size_t descriptors = 0;
    } cases[] = {
        {"nothing", {}},
        {"header cut short", Bytes(whole.begin(), whole.begin() + 20)},
        {"wrong magic", packet(empty, [](Header& h) { h.magic = 0x12345678; })},
        {"wrong version", packet(empty, [](Header& h) { h.version = 2; })},
        {"unknown flag", packet(empty, [](Header& h) { h.flags = 4; })},
        {"reply expecting a reply", packet(empty, [](Header& h) { h.flags = 3; h.replyTo = 1; })},
        {"reply without request id", packet(empty, [](Header& h) { h.flags = 2; })},
        {"request naming a request", packet(empty, [](Header& h) { h.replyTo = 5; })},
        {"message id zero", packet(empty, [](Header& h) { h.id = 0; })},
        {"body length too long", packet(empty, [](Header& h) { h.bodyLength = 6; })},
        {"body length too short", packet(empty, [](Header& h) { h.bodyLength = 4; })},
        {"top level not a dictionary", packet({0})},
        {"trailing bytes", packet(concat({empty, {0}}))},
        {"unknown tag", packet(entry("k", {42}))},
        {"bool other than 0 or 1", packet(entry("k", {1, 2}))},
        {"int64 cut short", packet(entry("k", {2, 1, 2, 3}))},
        {"string longer than the packet", packet(entry("k", concat({{4}, count(1000), {'a'}})))},
        {"string with NUL", packet(entry("k", concat({{4}, text(std::string_view("a\0b", 3))})))},
        {"string not UTF-8", packet(entry("k", concat({{4}, text("\xC3\x28")})))},
        {"overlong UTF-8", packet(entry("k", concat({{4}, text("\xC0\xAF")})))},
        {"UTF-8 surrogate", packet(entry("k", concat({{4}, text("\xED\xA0\x80")})))},
        {"key not UTF-8", packet(entry("\xFF", {0}))},
        {"array count beyond the packet", packet(entry("k", concat({{9}, count(0xFFFFFFFF)})))},
        {"dictionary count beyond the packet", packet(concat({{10}, count(1000)}))},
        {"keys out of order", packet(concat({{10}, count(2), text("b"), {0}, text("a"), {0}}))},
        {"duplicate keys", packet(concat({{10}, count(2), text("a"), {0}, text("a"), {0}}))},
        {"nesting too deep", packet(entry("k", deep))},
        {"descriptor index out of range", packet(entry("fd", concat({{7}, count(1)})), [](Header& h) { h.descriptors = 1; }), 1},
        {"descriptor count mismatch", packet(fdEntry, [](Header& h) { h.descriptors = 2; }), 1},
        {"unused descriptor", packet(empty, [](Header& h) { h.descriptors = 1; }), 1},
        {"descriptor used twice",
         packet(concat({{10}, count(2), text("a"), {7}, count(0), text("b"), {7}, count(0)}), [](Header& h) { h.descriptors = 1; }), 1},
        {"endpoint that is not a socket", packet(entry("e", concat({{8}, count(0)})), [](Header& h) { h.descriptors = 1; }), 1},
        {"too many descriptors", packet(empty, [](Header& h) { h.descriptors = 17; }), 17},
        {"packet over the size limit", packet(entry("k", concat({{5}, text(std::string(maximumMessageSize, 'x'))})))},
    };
    // Counted after the table is built and before a pipe is opened. decode takes over the
    // descriptors it is given, so a rejected packet that kept one would raise the second count.
    const std::size_t before = Testing::openDescriptorCount();
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(c.packet, pipeEnds(c.descriptors))) << c.what;
    }
    EXPECT_EQ(Testing::openDescriptorCount(), before);

    // The same shapes done right decode, so the cases above fail for the
    // reason they name.
    EXPECT_TRUE(decode(packet(empty), {}));
    EXPECT_TRUE(decode(packet(fdEntry, [](Header& h) { h.descriptors = 1; }), pipeEnds(1)));
    EXPECT_TRUE(decode(packet(concat({{10}, count(2), text("a"), {0}, text("b"), {0}})), {}));
    EXPECT_TRUE(decode(packet(entry("k", concat({{4}, text("Grüße 😀")}))), {}));
}

TEST(WireTests, EncodingRefusesWhatBreaksTheLimits) {
    Object big = Object::dictionary();
    // The data alone fills the limit, so whatever the packet adds around it goes over.
    big.set("data", Object::data(std::string(maximumMessageSize, 'x').data(), maximumMessageSize));
    EXPECT_FALSE(encode(big, 1, 0, false));

    Object many = Object::dictionary();
    // Adds maximumDescriptors + 1 entries, one too many; removing "fd100" below lands exactly on
    // the limit. Descriptor 0 must be open in the test process, as each entry duplicates it.
    for (std::size_t i = 0; i <= maximumDescriptors; ++i) {
        many.set("fd" + std::to_string(100 + i), Object::fileDescriptor(0));
    }
    EXPECT_FALSE(encode(many, 1, 0, false));
    many.remove("fd100");
    EXPECT_TRUE(encode(many, 1, 0, false));

    Object deep = Object::dictionary();
    // A second handle on the same dictionary: setting through level changes the tree under deep,
    // and the assignment in the loop steps down to the newest dictionary.
    Object level = deep;
    for (std::size_t i = 0; i <= maximumDepth; ++i) {
        Object next = Object::dictionary();
        level.set("k", next);
        level = next;
    }
    EXPECT_FALSE(encode(deep, 1, 0, false));

    Object badText = Object::dictionary();
    badText.set("k", Object::string("\xFF"));
    EXPECT_FALSE(encode(badText, 1, 0, false));
    EXPECT_FALSE(encode(Object::array(), 1, 0, false));
}

TEST(WireDeathTests, ObjectsThatCannotTravelAreABrokenInvariant) {
    Object message = Object::dictionary();
    message.set("error", errorConnectionInvalid());
    // Unlike the refusals above, which return nothing, an error object in a message counts as a
    // programming mistake and ends the process.
    EXPECT_DEATH(encode(message, 1, 0, false), "Fatal error: XPC object of this kind cannot be sent");
}

}  // namespace
}  // namespace XPC::Wire
