#pragma once
// The storage behind an `Object` handle; only the layer's own sources use it.

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/XPC/Object.h"

namespace XPC {

struct Object::Node {
    /// Where a received message came from, or which request a reply answers.
    struct MessageContext {
        std::shared_ptr<Connection> connection;
        std::uint64_t messageId = 0;  // received messages
        bool expectsReply = false;    // received messages
        std::uint64_t replyTo = 0;    // replies made with `createReply`
    };

    explicit Node(Type type) : type(type) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }

    const Type type;
    bool boolean = false;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    std::string text;                          // string
    std::vector<std::uint8_t> bytes;           // data
    UUIDBytes uuid{};                          // uuid
    int descriptor = -1;                       // fileDescriptor, endpoint: owned
    ErrorKind error = ErrorKind::connectionInvalid;
    std::shared_ptr<Connection> connection;    // connection
    std::vector<Object> elements;              // array
    std::map<std::string, Object, std::less<>> entries;  // dictionary
    std::optional<MessageContext> message;     // dictionary
};

/// An object of kind `type` that takes over `descriptor` (fileDescriptor or
/// endpoint).
Object makeDescriptorObject(Type type, int descriptor);

/// Well-formed text for strings and keys: valid UTF-8 without NUL bytes.
bool isValidText(std::string_view text);

}  // namespace XPC
