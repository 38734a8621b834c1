/*
 * Turns a message dictionary into packet bytes plus a list of descriptors, and back. encode runs a
 * Writer over the object tree, with the header going through the same Writer, and fills in the two
 * header sizes once the body is known. decode first puts the received descriptors under an owner,
 * checks the header, then lets a Reader build the tree while objects claim descriptors by index.
 * On both sides one failure anywhere gives up the whole message, so partial results never reach
 * the caller.
 */
#include "Platform/XPC/Wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/XPC/ObjectNode.h"

namespace XPC::Wire {

namespace {

// These values are the tag bytes of the format and are shared by Writer and Reader, so changing
// one breaks exchange with peers built on the old numbers.
enum Tag : std::uint8_t {
    tagNull = 0,
    tagBool = 1,
    tagInt64 = 2,
    tagUInt64 = 3,
    tagString = 4,
    tagData = 5,
    tagUUID = 6,
    tagFileDescriptor = 7,
    tagEndpoint = 8,
    tagArray = 9,
    tagDictionary = 10,
};

// Appends to an Encoded it does not own. Failure is sticky: after the first one put adds no more
// bytes, so callers may write on and check failed() once at the end.
class Writer {
public:
    explicit Writer(Encoded& out) : out_(out) {}

    bool failed() const { return failed_; }

    void put(const void* data, std::size_t size) {
        // The header passes through here too, so the limit covers the whole packet: with 65530
        // bytes written, 6 more fit and 7 fail.
        if (failed_ || out_.bytes.size() + size > maximumMessageSize) {
            failed_ = true;
            return;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out_.bytes.insert(out_.bytes.end(), bytes, bytes + size);
    }
    /// An unsigned integer, little-endian.
    template <class T>
    void little(T value) {
        // Shifting instead of copying memory makes the byte order independent of the host: 0x1234
        // as 16 bits becomes 34 12.
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        put(bytes, sizeof(T));
    }
    void u8(std::uint8_t value) { little(value); }
    void u16(std::uint16_t value) { little(value); }
    void u32(std::uint32_t value) { little(value); }
    void u64(std::uint64_t value) { little(value); }
    void text(std::string_view value) {
        if (!isValidText(value) || value.size() > maximumMessageSize) {
            failed_ = true;
            return;
        }
        u32(static_cast<std::uint32_t>(value.size()));
        put(value.data(), value.size());
    }
    void descriptor(int fd) {
        if (out_.descriptors.size() >= maximumDescriptors) {
            failed_ = true;
            return;
        }
        // The index written is the position the descriptor is about to get, so this must come
        // before push_back: the first descriptor is 0, the second 1. The number is stored without
        // duplicating it, so the message keeps ownership.
        u32(static_cast<std::uint32_t>(out_.descriptors.size()));
        out_.descriptors.push_back(fd);
    }

    // Writes one value depth-first, tag before payload. The root has depth 0 and depth 32 is still
    // accepted, so a container at depth 32 can only be empty.
    void value(const Object& object, std::size_t depth) {
        if (failed_) {
            return;
        }
        if (depth > maximumDepth) {
            failed_ = true;
            return;
        }
        const Object::Node& node = *object.node();
        switch (node.type) {
        case Type::null:
            u8(tagNull);
            return;
        case Type::boolean:
            u8(tagBool);
            u8(node.boolean ? 1 : 0);
            return;
        case Type::int64:
            u8(tagInt64);
            u64(static_cast<std::uint64_t>(node.signedValue));
            return;
        case Type::uint64:
            u8(tagUInt64);
            u64(node.unsignedValue);
            return;
        case Type::string:
            u8(tagString);
            text(node.text);
            return;
        case Type::data:
            u8(tagData);
            if (node.bytes.size() > maximumMessageSize) {
                failed_ = true;
                return;
            }
            u32(static_cast<std::uint32_t>(node.bytes.size()));
            put(node.bytes.data(), node.bytes.size());
            return;
        case Type::uuid:
            u8(tagUUID);
            put(node.uuid.data(), node.uuid.size());
            return;
        case Type::fileDescriptor:
            u8(tagFileDescriptor);
            descriptor(node.descriptor);
            return;
        case Type::endpoint:
            u8(tagEndpoint);
            descriptor(node.descriptor);
            return;
        case Type::array:
            u8(tagArray);
            // The count goes ahead of the elements because the Reader needs it to know where the
            // array ends; nothing else marks the end.
            u32(static_cast<std::uint32_t>(node.elements.size()));
            for (const Object& element : node.elements) {
                value(element, depth + 1);
            }
            return;
        case Type::dictionary:
            u8(tagDictionary);
            u32(static_cast<std::uint32_t>(node.entries.size()));
            // Entries go out in the order the container yields them. The Reader refuses keys that
            // are not strictly ascending, so that container must stay sorted by key.
            for (const auto& [key, element] : node.entries) {
                text(key);
                value(element, depth + 1);
            }
            return;
        case Type::error:
        case Type::connection:
            break;
        }
        // Reached only while the message is still within its limits: a failure noted earlier
        // returns at the top, and encode then yields nothing instead of stopping the process.
        Base::fatalError("XPC object of this kind cannot be sent");
    }

private:
    Encoded& out_;
    bool failed_ = false;
};

// Owns received descriptors until the decoder hands each to its object.
class Descriptors {
public:
    explicit Descriptors(std::vector<int> fds) : fds_(std::move(fds)) {}
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Counts the slots, taken or not, so the number stays that of the packet throughout decoding.
    std::size_t count() const { return fds_.size(); }
    /// Takes the descriptor at `index`; -1 when out of range or already taken.
    int take(std::uint32_t index) {
        if (index >= fds_.size() || fds_[index] < 0) {
            return -1;
        }
        // Leaving -1 behind passes ownership to the caller: the destructor skips the slot, and a
        // second use of the same index fails.
        return std::exchange(fds_[index], -1);
    }
    bool allTaken() const {
        for (int fd : fds_) {
            if (fd >= 0) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<int> fds_;
};

// A cursor over borrowed bytes, which must outlive it. position_ never passes the end, which is
// what keeps the subtractions for the bytes left from wrapping around.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, Descriptors& descriptors)
        : bytes_(bytes), descriptors_(descriptors) {}

    bool atEnd() const { return position_ == bytes_.size(); }

    bool take(void* out, std::size_t size) {
        // Comparing with what is left avoids an overflowing sum of position and size. With 10
        // bytes and position 6, a size of 4 passes and 5 fails without moving the position.
        if (bytes_.size() - position_ < size) {
            return false;
        }
        std::memcpy(out, bytes_.data() + position_, size);
        position_ += size;
        return true;
    }
    /// An unsigned integer, little-endian.
    template <class T>
    std::optional<T> little() {
        std::uint8_t bytes[sizeof(T)];
        if (!take(bytes, sizeof(T))) {
            return std::nullopt;
        }
        T value = 0;
        // Runs from the last byte to the first, so the highest byte is shifted up furthest: 34 12
        // gives 0x12, then 0x1234.
        for (std::size_t i = sizeof(T); i-- > 0;) {
            value = static_cast<T>((value << 8) | bytes[i]);
        }
        return value;
    }
    std::optional<std::uint8_t> u8() { return little<std::uint8_t>(); }
    std::optional<std::uint32_t> u32() { return little<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return little<std::uint64_t>(); }
    std::optional<std::string> text() {
        auto length = u32();
        // The length is checked before the string is built, so a false length causes neither a
        // read past the end nor a large allocation.
        if (!length || *length > bytes_.size() - position_) {
            return std::nullopt;
        }
        std::string value(reinterpret_cast<const char*>(bytes_.data() + position_), *length);
        position_ += *length;
        if (!isValidText(value)) {
            return std::nullopt;
        }
        return value;
    }

    // Builds one value and moves past it. An empty Object means the packet is bad, while a null
    // value comes back as the object Object::null(); each container passes an empty Object
    // straight up, so the whole decode fails.
    Object value(std::size_t depth) {
        // The packet decides the nesting, so this bound keeps the recursion from exhausting the
        // stack. It matches the Writer's, so whatever the Writer nests can be read back.
        if (depth > maximumDepth) {
            return {};
        }
        auto tag = u8();
        if (!tag) {
            return {};
        }
        switch (*tag) {
        case tagNull:
            return Object::null();
        case tagBool: {
            auto value = u8();
            // Only 0 and 1 are accepted, which gives each boolean a single encoding.
            if (!value || *value > 1) {
                return {};
            }
            return Object::boolean(*value == 1);
        }
        case tagInt64: {
            auto value = u64();
            return value ? Object::int64(static_cast<std::int64_t>(*value)) : Object();
        }
        case tagUInt64: {
            auto value = u64();
            return value ? Object::uint64(*value) : Object();
        }
        case tagString: {
            auto value = text();
            return value ? Object::string(*value) : Object();
        }
        case tagData: {
            auto length = u32();
            if (!length || *length > bytes_.size() - position_) {
                return {};
            }
            Object object = Object::data(bytes_.data() + position_, *length);
            position_ += *length;
            return object;
        }
        case tagUUID: {
            UUIDBytes uuid;
            return take(uuid.data(), uuid.size()) ? Object::uuid(uuid) : Object();
        }
        case tagFileDescriptor:
        case tagEndpoint: {
            auto index = u32();
            if (!index) {
                return {};
            }
            // Fails for an index out of range and for one already used, so two objects can never
            // own the same descriptor.
            const int fd = descriptors_.take(*index);
            if (fd < 0) {
                return {};
            }
            // The descriptor has left the list by now, so the object must own it before the socket
            // check; a refused endpoint then closes it as the object goes.
            Object object = makeDescriptorObject(*tag == tagEndpoint ? Type::endpoint : Type::fileDescriptor, fd);
            if (*tag == tagEndpoint) {
                struct stat status {};
                if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
                    return {};
                }
            }
            return object;
        }
        case tagArray: {
            auto count = u32();
            // Every element takes at least one byte: a count beyond the bytes
            // left is a lie, and nothing is reserved on its word.
            if (!count || *count > bytes_.size() - position_) {
                return {};
            }
            Object array = Object::array();
            for (std::uint32_t i = 0; i < *count; ++i) {
                Object element = value(depth + 1);
                if (!element) {
                    return {};
                }
                array.node()->elements.push_back(std::move(element));
            }
            return array;
        }
        case tagDictionary: {
            auto count = u32();
            // An entry takes at least 5 bytes, 4 for the key length and 1 for the tag, so this is
            // only a coarse bound; the reads in the loop catch the rest.
            if (!count || *count > bytes_.size() - position_) {
                return {};
            }
            Object dictionary = Object::dictionary();
            auto& entries = dictionary.node()->entries;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto key = text();
                // Comparing with the last key alone is enough, as the earlier ones are already
                // ascending. After "b", both "a" and a second "b" are refused.
                if (!key || (!entries.empty() && !(entries.rbegin()->first < *key))) {
                    return {};
                }
                Object element = value(depth + 1);
                if (!element) {
                    return {};
                }
                // The key is known to be greater than all present ones, so the end is the exact
                // place and no search is needed.
                entries.emplace_hint(entries.end(), std::move(*key), std::move(element));
            }
            return dictionary;
        }
        default:
            return {};
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    Descriptors& descriptors_;
};

}  // namespace

// A non-zero replyTo marks the message as a reply. decode refuses a message id of 0 and a reply
// that itself expects a reply, so callers must pass neither.
std::optional<Encoded> encode(const Object& message, std::uint64_t messageId, std::uint64_t replyTo,
                              bool expectsReply) {
    if (!message || message.type() != Type::dictionary) {
        return std::nullopt;
    }
    Encoded out;
    Writer writer(out);
    writer.u32(magic);
    writer.u16(version);
    writer.u16(static_cast<std::uint16_t>((expectsReply ? flagExpectsReply : 0) | (replyTo ? flagIsReply : 0)));
    // Holds the place at offset 8, after 4 + 2 + 2 bytes; the next field sits at 12. The fields
    // add up to headerSize, and the patches below rely on these offsets.
    writer.u32(0);  // body length, patched below
    writer.u32(0);  // descriptor count, patched below
    writer.u64(messageId);
    writer.u64(replyTo);
    writer.value(message, 0);
    if (writer.failed()) {
        return std::nullopt;
    }
    const auto patch = [&](std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    // An empty dictionary encodes as a tag and a 4-byte count, so the packet has 37 bytes and the
    // body length becomes 5.
    patch(8, static_cast<std::uint32_t>(out.bytes.size() - headerSize));
    patch(12, static_cast<std::uint32_t>(out.descriptors.size()));
    return out;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> packet, std::vector<int> descriptorList) {
    // Comes before every check, so that each early return closes the descriptors not yet taken.
    Descriptors descriptors(std::move(descriptorList));
    if (packet.size() < headerSize || packet.size() > maximumMessageSize ||
        descriptors.count() > maximumDescriptors) {
        return std::nullopt;
    }
    // The size check above guarantees these 32 bytes, which is why the optionals below are
    // dereferenced without a test. The reads must follow the order in which encode writes the
    // fields.
    Reader header(packet.first(headerSize), descriptors);
    const auto packetMagic = header.little<std::uint32_t>();
    const auto packetVersion = header.little<std::uint16_t>();
    const auto flags = *header.little<std::uint16_t>();
    const auto bodyLength = header.u32();
    const auto descriptorCount = header.u32();
    const auto messageId = header.u64();
    const auto replyTo = header.u64();

    const bool expectsReply = flags & flagExpectsReply;
    const bool isReply = flags & flagIsReply;
    // Body length and descriptor count must match what arrived exactly, which catches a truncated
    // packet or lost descriptors. The reply flag and a non-zero reply-to must come together.
    if (*packetMagic != magic || *packetVersion != version || (flags & ~(flagExpectsReply | flagIsReply)) != 0 ||
        *bodyLength != packet.size() - headerSize || *descriptorCount != descriptors.count() || *messageId == 0 ||
        (expectsReply && isReply) || isReply != (*replyTo != 0)) {
        return std::nullopt;
    }

    Reader body(packet.subspan(headerSize), descriptors);
    Object message = body.value(0);
    // Bytes after the dictionary or a descriptor no value named also reject the packet.
    // Descriptors already taken are then closed with message, the others by the list.
    if (!message || message.type() != Type::dictionary || !body.atEnd() || !descriptors.allTaken()) {
        return std::nullopt;
    }
    return Decoded{*messageId, *replyTo, expectsReply, std::move(message)};
}

}  // namespace XPC::Wire
