/*
 * Creates route clients over a new session and sorts raw replies for them. `unpackReply` runs
 * before any decoding: a dictionary yields its two parts for `readReply` to judge, and everything
 * else leaves as an exception.
 */
#include "FSModule/XPC/XPCClient.h"

#include "FSModule/Common/Loggers.h"

namespace ZKXPC {

std::shared_ptr<XPCClient> XPCClient::xpcService(std::string_view name) {
    return std::make_shared<XPCClient>(XPCSession::xpcService(name));
}

std::shared_ptr<XPCClient> XPCClient::machService(std::string_view name) {
    return std::make_shared<XPCClient>(XPCSession::machService(name));
}

namespace detail {

ReplyParts unpackReply(const XPC::Object& reply) {
    // An empty reply has no type to ask for, so it becomes `nullopt`, which matches neither kind
    // below and ends as `unexpectedType`.
    const auto type = reply ? std::optional(reply.type()) : std::nullopt;
    if (type == XPC::Type::dictionary) {
        return {reply.get("message"), reply.get("error")};
    }
    if (type != XPC::Type::error) {
        throw ProtocolError(ProtocolError::unexpectedType);
    }
    if (reply == XPC::errorConnectionInterrupted()) {
        throw ConnectionError(ConnectionError::interruptedConnection);
    }
    // An error object equal to none of the four known ones falls through to the log line and
    // `unknown`.
    if (reply == XPC::errorConnectionInvalid()) {
        throw ConnectionError(ConnectionError::invalidConnection);
    }
    if (reply == XPC::errorTerminationImminent()) {
        throw ConnectionError(ConnectionError::imminentTermination);
    }
    if (reply == XPC::errorPeerCodeSigningRequirement()) {
        throw ConnectionError(ConnectionError::unsatisfiedPeerCodeSigningRequirement);
    }
    Logger::xpc().notice("Unknown XPC error condition");
    throw ConnectionError(ConnectionError::unknown);
}

}  // namespace detail

}  // namespace ZKXPC
