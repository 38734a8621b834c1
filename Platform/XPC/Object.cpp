/*
 * Builds the values that XPC messages carry, reads them back and renders them as text. The
 * factories go through make(), which allocates a node of a fixed kind, and then fill in the one
 * field that belongs to that kind. Getters and container methods go through as(), which compares
 * the node's kind first, so a call on the wrong kind yields an empty result instead of reading an
 * unrelated field. Handles share nodes, so a change made to a container through one handle shows
 * through its copies. The null object and the error objects are shared process-wide, which lets
 * callers recognise them by identity.
 */
#include "Platform/XPC/Object.h"

#include <fcntl.h>

#include <cstdio>

#include "Platform/Base/Fatal.h"
#include "Platform/XPC/ObjectNode.h"

namespace XPC {

namespace {

Object make(Type type) {
    return Object(std::make_shared<Object::Node>(type));
}

// The returned pointer is borrowed: it stays valid only while some handle keeps the node alive. It
// is null both for "no object" and for another kind, so callers need a single test. A const Object
// still gives a mutable node, because the constness of a handle does not extend to what it shares.
Object::Node* as(const Object& object, Type type) {
    const auto& node = object.node();
    return node && node->type == type ? node.get() : nullptr;
}

Object makeError(ErrorKind kind) {
    Object object = make(Type::error);
    object.node()->error = kind;
    return object;
}

}  // namespace

// Returns string literals, so the result never needs freeing. The switch has no default, which
// lets compilers that check enum switches point out an enumerator left without a case; the final
// return covers values outside the enumeration.
const char* errorDescription(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::connectionInterrupted:
        return "Connection interrupted";
    case ErrorKind::connectionInvalid:
        return "Connection invalid";
    case ErrorKind::terminationImminent:
        return "Connection termination imminent";
    case ErrorKind::peerCodeSigningRequirement:
        return "Peer code signing requirement not satisfied";
    }
    return "Unknown error";
}

namespace {

// Quotes text so that its end is unambiguous and it stays on one line: a quote or backslash gets a
// backslash in front, and a newline becomes \x0A. Bytes from 0x80 up pass through unchanged, which
// keeps UTF-8 readable. The loop variable must be unsigned, since with a signed char those bytes
// would be negative and would match the control-character test.
void describeText(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Appends to `out` rather than returning a string, so nested containers recurse into the same
// buffer. An array holding the string a and the integer 1 gives <array: [<string: "a">, <int64:
// 1>]>.
void describe(std::string& out, const Object& object) {
    if (!object) {
        out += "<no object>";
        return;
    }
    const Object::Node& node = *object.node();
    // Large enough for the fixed-size pieces formatted here; the longest is the UUID form with 44
    // characters plus the terminator. Text of unbounded length is appended to `out` directly and
    // must not go through this buffer.
    char buffer[64];
    switch (node.type) {
    case Type::null:
        out += "<null>";
        return;
    case Type::boolean:
        out += node.boolean ? "<bool: true>" : "<bool: false>";
        return;
    case Type::int64:
        std::snprintf(buffer, sizeof buffer, "<int64: %lld>", static_cast<long long>(node.signedValue));
        out += buffer;
        return;
    case Type::uint64:
        std::snprintf(buffer, sizeof buffer, "<uint64: %llu>", static_cast<unsigned long long>(node.unsignedValue));
        out += buffer;
        return;
    case Type::string:
        out += "<string: ";
        describeText(out, node.text);
        out += '>';
        return;
    case Type::data: {
        std::snprintf(buffer, sizeof buffer, "<data: %zu bytes", node.bytes.size());
        out += buffer;
        if (!node.bytes.empty()) {
            out += ", 0x";
            // Limits the dump to 32 bytes while the size printed before it stays the real one: 40
            // bytes of data print as "40 bytes", 64 hex digits and then "...".
            const size_t shown = std::min<size_t>(node.bytes.size(), 32);
            for (size_t i = 0; i < shown; ++i) {
                std::snprintf(buffer, sizeof buffer, "%02x", node.bytes[i]);
                out += buffer;
            }
            if (shown < node.bytes.size()) {
                out += "...";
            }
        }
        out += '>';
        return;
    }
    case Type::uuid: {
        const auto& u = node.uuid;
        std::snprintf(buffer, sizeof buffer,
                      "<uuid: %02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>", u[0], u[1],
                      u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        out += buffer;
        return;
    }
    case Type::fileDescriptor:
        out += "<file descriptor>";
        return;
    case Type::endpoint:
        out += "<endpoint>";
        return;
    case Type::error:
        out += "<error: ";
        out += errorDescription(node.error);
        out += '>';
        return;
    case Type::connection:
        out += "<connection>";
        return;
    case Type::array: {
        out += "<array: [";
        bool first = true;
        for (const Object& element : node.elements) {
            out += first ? "" : ", ";
            first = false;
            describe(out, element);
        }
        out += "]>";
        return;
    }
    case Type::dictionary: {
        out += "<dictionary: {";
        bool first = true;
        for (const auto& [key, value] : node.entries) {
            out += first ? "" : ", ";
            first = false;
            describeText(out, key);
            out += " => ";
            describe(out, value);
        }
        out += "}>";
        return;
    }
    }
}

}  // namespace

// Decodes one code point per round: the lead byte gives the sequence length and the top bits, and
// the continuation bytes add six bits each. Empty text is valid.
bool isValidText(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            return false;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        std::uint32_t codePoint;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            // Reached by a continuation byte with no lead byte (0x80 to 0xBF) and by 0xF8 to 0xFF,
            // which start no UTF-8 sequence.
            return false;
        }
        // Catches a sequence cut off by the end of the text before the loop below reads past it.
        // The subtraction cannot wrap, because i is less than the size here.
        if (text.size() - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto continuation = static_cast<unsigned char>(text[i + k]);
            if ((continuation & 0xC0) != 0x80) {
                return false;
            }
            // For E2 82 AC the value goes from 0x2 to 0x82 and then to 0x20AC.
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // Indexed by sequence length, so the first two entries are only padding. A value below the
        // minimum for its length is an overlong encoding: C0 80 decodes to 0, which is under 0x80,
        // and is refused. Without this test a NUL could slip in under that spelling.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The upper bound is needed because four bytes can encode values beyond Unicode's last
        // code point, and the surrogate range is not allowed in UTF-8.
        if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Ownership of the descriptor passes to the node, whose destructor closes it, so the caller must
// not close it afterwards.
Object makeDescriptorObject(Type type, int descriptor) {
    Object object = make(type);
    object.node()->descriptor = descriptor;
    return object;
}

Type Object::type() const {
    if (!node_) {
        Base::fatalError("No XPC object");
    }
    return node_->type;
}

// Never destroyed, like the error objects.
Object Object::null() {
    // Handles from repeated calls share this node and therefore compare equal, unlike two results
    // of boolean(true), which are separate objects.
    static const Object* shared = new Object(make(Type::null));
    return *shared;
}

Object Object::boolean(bool value) {
    Object object = make(Type::boolean);
    object.node_->boolean = value;
    return object;
}

Object Object::int64(std::int64_t value) {
    Object object = make(Type::int64);
    object.node_->signedValue = value;
    return object;
}

Object Object::uint64(std::uint64_t value) {
    Object object = make(Type::uint64);
    object.node_->unsignedValue = value;
    return object;
}

Object Object::string(std::string_view value) {
    Object object = make(Type::string);
    // When there is no NUL, find() returns npos and substr() keeps the whole text. UTF-8 validity
    // is not checked here; isValidText() is the separate test for that.
    object.node_->text = value.substr(0, value.find('\0'));
    return object;
}

Object Object::data(const void* bytes, std::size_t size) {
    Object object = make(Type::data);
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    object.node_->bytes.assign(begin, begin + size);
    return object;
}

Object Object::uuid(const UUIDBytes& bytes) {
    Object object = make(Type::uuid);
    object.node_->uuid = bytes;
    return object;
}

Object Object::fileDescriptor(int fd) {
    // The duplicate is close-on-exec from the moment it exists, leaving no gap in which another
    // thread's fork and exec could inherit it.
    const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return {};
    }
    return makeDescriptorObject(Type::fileDescriptor, duplicate);
}

Object Object::array() {
    return make(Type::array);
}

Object Object::dictionary() {
    return make(Type::dictionary);
}

Object Object::connection(std::shared_ptr<Connection> connection) {
    Object object = make(Type::connection);
    object.node_->connection = std::move(connection);
    return object;
}

std::optional<bool> Object::boolValue() const {
    if (auto* node = as(*this, Type::boolean)) {
        return node->boolean;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Object::int64Value() const {
    if (auto* node = as(*this, Type::int64)) {
        return node->signedValue;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Object::uint64Value() const {
    if (auto* node = as(*this, Type::uint64)) {
        return node->unsignedValue;
    }
    return std::nullopt;
}

// The pointer leads into the node, so it must not outlive the last handle to the object.
const std::string* Object::stringValue() const {
    auto* node = as(*this, Type::string);
    return node ? &node->text : nullptr;
}

// The span views the node's own bytes and is valid only while a handle keeps the node alive. A
// data object of size zero gives an empty span, which differs from the nullopt given for another
// kind.
std::optional<std::span<const std::uint8_t>> Object::dataBytes() const {
    if (auto* node = as(*this, Type::data)) {
        return std::span<const std::uint8_t>(node->bytes);
    }
    return std::nullopt;
}

const UUIDBytes* Object::uuidBytes() const {
    auto* node = as(*this, Type::uuid);
    return node ? &node->uuid : nullptr;
}

int Object::dupFileDescriptor() const {
    auto* node = as(*this, Type::fileDescriptor);
    return node ? fcntl(node->descriptor, F_DUPFD_CLOEXEC, 0) : -1;
}

std::shared_ptr<Connection> Object::connectionValue() const {
    auto* node = as(*this, Type::connection);
    return node ? node->connection : nullptr;
}

std::optional<ErrorKind> Object::errorKind() const {
    if (auto* node = as(*this, Type::error)) {
        return node->error;
    }
    return std::nullopt;
}

Object Object::get(std::string_view key) const {
    if (auto* node = as(*this, Type::dictionary)) {
        if (auto found = node->entries.find(key); found != node->entries.end()) {
            return found->second;
        }
    }
    return {};
}

void Object::set(std::string_view key, Object value) {
    auto* node = as(*this, Type::dictionary);
    if (!node) {
        return;
    }
    // Keeps empty handles from being stored, so that an empty result from get() can be read as a
    // missing key.
    if (!value) {
        remove(key);
        return;
    }
    // The map's transparent comparator looks up the string_view directly; a std::string is built
    // only when a new key is inserted.
    if (auto found = node->entries.find(key); found != node->entries.end()) {
        found->second = std::move(value);
    } else {
        node->entries.emplace(std::string(key), std::move(value));
    }
}

void Object::remove(std::string_view key) {
    if (auto* node = as(*this, Type::dictionary)) {
        if (auto found = node->entries.find(key); found != node->entries.end()) {
            node->entries.erase(found);
        }
    }
}

void Object::forEach(const std::function<bool(const std::string&, const Object&)>& visit) const {
    if (auto* node = as(*this, Type::dictionary)) {
        // Walks the live map, so `visit` must not remove the entry it is being shown.
        for (const auto& [key, value] : node->entries) {
            if (!visit(key, value)) {
                return;
            }
        }
    }
}

void Object::append(Object value) {
    auto* node = as(*this, Type::array);
    // "No object" is dropped and leaves the indexes unchanged, so an empty result from at() is not
    // confused with an element appended here.
    if (node && value) {
        node->elements.push_back(std::move(value));
    }
}

Object Object::at(std::size_t index) const {
    auto* node = as(*this, Type::array);
    return node && index < node->elements.size() ? node->elements[index] : Object();
}

std::size_t Object::count() const {
    if (auto* node = as(*this, Type::dictionary)) {
        return node->entries.size();
    }
    if (auto* node = as(*this, Type::array)) {
        return node->elements.size();
    }
    return 0;
}

std::string Object::description() const {
    std::string out;
    describe(out, *this);
    return out;
}

Object Object::createReply(const Object& request) {
    auto* node = as(request, Type::dictionary);
    // Both the context and its connection are needed: the context is absent from a dictionary made
    // locally with dictionary(), and without a connection the reply would have nowhere to go.
    if (!node || !node->message || !node->message->expectsReply || !node->message->connection) {
        return {};
    }
    Object reply = dictionary();
    // The request's id moves into replyTo, while the reply's own id is 0 and it expects no answer.
    // For a request with id 7 the context is {connection, 0, false, 7}. Passing that reply to
    // createReply() therefore gives no object.
    reply.node_->message = Node::MessageContext{node->message->connection, 0, false, node->message->messageId};
    return reply;
}

std::shared_ptr<Connection> Object::remoteConnection() const {
    auto* node = as(*this, Type::dictionary);
    return node && node->message ? node->message->connection : nullptr;
}

const Object& errorObject(ErrorKind kind) {
    // Never destroyed: worker threads may still deliver them while the
    // process exits.
    static const Object* const shared[] = {
        new Object(makeError(ErrorKind::connectionInterrupted)),
        new Object(makeError(ErrorKind::connectionInvalid)),
        new Object(makeError(ErrorKind::terminationImminent)),
        new Object(makeError(ErrorKind::peerCodeSigningRequirement)),
    };
    // The kind is used as the index, so the array above must list the errors in the order of the
    // ErrorKind enumerators, and a new enumerator needs an entry at its own position.
    return *shared[static_cast<int>(kind)];
}

const Object& errorConnectionInterrupted() {
    return errorObject(ErrorKind::connectionInterrupted);
}

const Object& errorConnectionInvalid() {
    return errorObject(ErrorKind::connectionInvalid);
}

const Object& errorTerminationImminent() {
    return errorObject(ErrorKind::terminationImminent);
}

const Object& errorPeerCodeSigningRequirement() {
    return errorObject(ErrorKind::peerCodeSigningRequirement);
}

}  // namespace XPC
