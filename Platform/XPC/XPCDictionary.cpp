/*
 * Checks that a wrapped object is a dictionary, and answers a received request by copying entries
 * into a reply made from it.
 */
#include "Platform/XPC/XPCDictionary.h"

#include "Platform/Base/Fatal.h"
#include "Platform/XPC/Connection.h"

namespace XPC {

XPCDictionary::XPCDictionary() : object_(Object::dictionary()) {}

XPCDictionary::XPCDictionary(Object object) : object_(std::move(object)) {
    if (!object_ || object_.type() != Type::dictionary) {
        Base::fatalError("XPCDictionary made from an object that is not a dictionary");
    }
}

void XPCDictionary::reply(const XPCDictionary& reply) const {
    // The object made from the request leads to the connection to answer on; reply only lends its
    // entries and is not itself sent.
    Object message = Object::createReply(object_);
    const auto connection = message.remoteConnection();
    if (!message || !connection) {
        return;
    }
    reply.object_.forEach([&](const std::string& key, const Object& value) {
        message.set(key, value);
        return true;
    });
    connection->sendMessage(message);
}

}  // namespace XPC
