#pragma once
// XPC objects: reference-counted values of a few kinds that travel between
// processes inside messages. A handle (`Object`) shares its value; copies of a
// handle are the same object, and `==` compares identity. Dictionaries and
// arrays are mutable and not locked: one thread changes a container at a time.
// Every other kind is immutable.
//
// A default-constructed `Object` is "no object" (false in a boolean context),
// which getters return for missing keys; it is distinct from the null object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace XPC {

class Connection;

enum class Type {
    null,
    boolean,
    int64,
    uint64,
    string,
    data,
    uuid,
    fileDescriptor,
    endpoint,
    array,
    dictionary,
    error,
    connection,
};

/// The connection errors, delivered to event handlers and reply handlers as
/// the shared error objects below.
enum class ErrorKind {
    connectionInterrupted,
    connectionInvalid,
    terminationImminent,
    peerCodeSigningRequirement,
};

using UUIDBytes = std::array<std::uint8_t, 16>;

class Object {
public:
    struct Node;

    Object() = default;
    explicit operator bool() const { return node_ != nullptr; }
    /// Identity: two handles of one object.
    friend bool operator==(const Object&, const Object&) = default;

    /// The kind of the object; a fatal stop on "no object".
    Type type() const;

    static Object null();
    static Object boolean(bool value);
    static Object int64(std::int64_t value);
    static Object uint64(std::uint64_t value);
    /// A string holds text without NUL bytes; the text is cut at the first NUL.
    static Object string(std::string_view value);
    static Object data(const void* bytes, std::size_t size);
    static Object uuid(const UUIDBytes& bytes);
    /// An object holding its own duplicate of `fd` (close-on-exec); the
    /// caller's descriptor stays the caller's. No object when `fd` cannot be
    /// duplicated.
    static Object fileDescriptor(int fd);
    static Object array();
    static Object dictionary();
    /// The object that stands for a connection in a listener's events.
    static Object connection(std::shared_ptr<Connection> connection);

    // Values; nothing when the object is of another kind.
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> int64Value() const;
    std::optional<std::uint64_t> uint64Value() const;
    const std::string* stringValue() const;
    std::optional<std::span<const std::uint8_t>> dataBytes() const;
    const UUIDBytes* uuidBytes() const;
    /// A new duplicate (close-on-exec) of the descriptor a file-descriptor
    /// object holds, owned by the caller; -1 for another kind or when the
    /// duplication fails.
    int dupFileDescriptor() const;
    std::shared_ptr<Connection> connectionValue() const;
    std::optional<ErrorKind> errorKind() const;

    // Dictionaries. On another kind, getters find nothing and setters do nothing.
    Object get(std::string_view key) const;
    /// Sets `key`; setting "no object" removes it.
    void set(std::string_view key, Object value);
    void remove(std::string_view key);
    /// Visits entries in key order until `visit` returns false.
    void forEach(const std::function<bool(const std::string& key, const Object& value)>& visit) const;

    // Arrays.
    void append(Object value);
    /// The element at `index`, or no object when out of range.
    Object at(std::size_t index) const;

    /// Entries of a dictionary or elements of an array; 0 for other kinds.
    std::size_t count() const;

    /// A one-line textual description of the object and its contents.
    std::string description() const;

    /// A reply dictionary for the received message `request`, to be sent on
    /// the request's remote connection. No object when `request` is not a
    /// received message that expects a reply.
    static Object createReply(const Object& request);
    /// The connection a received message came from (also for a reply made
    /// from it); nothing for other objects.
    std::shared_ptr<Connection> remoteConnection() const;

    // For the wire codec and connections.
    explicit Object(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    const std::shared_ptr<Node>& node() const { return node_; }

private:
    std::shared_ptr<Node> node_;
};

/// The shared error objects; compare with `==`.
const Object& errorConnectionInterrupted();
const Object& errorConnectionInvalid();
const Object& errorTerminationImminent();
const Object& errorPeerCodeSigningRequirement();
const Object& errorObject(ErrorKind kind);
/// "Connection interrupted", "Connection invalid", ...
const char* errorDescription(ErrorKind kind);

}  // namespace XPC
