/*
 * Turns an incoming request dictionary into one handler call and at most one reply. A peer's event
 * reaches `handleEvent`, which starts a task through `ServiceHost::dispatch`; there
 * `handleRequest` records the peer's credentials and binds a fresh context, and `handle` looks up
 * the route, awaits its stored handler and sends the result. Requests share the handler table
 * read-only, while each has a context of its own. The factories choose the start routine that
 * `run()` enters, and `launchService` also registers a route.
 */
#include "FSModule/XPC/XPCServer.h"

#include <cstdint>
#include <exception>

#include "FSModule/Common/Loggers.h"
#include "Platform/Base/Fatal.h"

namespace ZKXPC {

namespace {

using Handlers = XPCServer::Handlers;

const XPCRoute<void, std::int64_t> versionRoute("version");

// A version that cannot be read travels as the ordinary success value -1, because the route's
// failure kind is `Never` and leaves no error part to send.
Concurrency::Task<std::int64_t> answerVersion() {
    co_return ServiceHost::version(Logger::xpc()).value_or(-1);
}

/// The values of "route" and "message" of a request.
std::pair<XPC::Object, XPC::Object> unpack(const XPC::Object& request) {
    if (request.type() != XPC::Type::dictionary) {
        Logger::xpc().error("Expected message to be a dictionary");
        Base::fatalError();
    }
    return {request.get("route"), request.get("message")};
}

void pack(const detail::ReplyParts& parts, XPC::Object& reply) {
    if (reply.type() != XPC::Type::dictionary) {
        Logger::xpc().error("Expected reply to be a dictionary");
        Base::fatalError();
    }
    // Both parts may be absent: when a route with a void reply and a codable failure succeeds, the
    // reply goes out with neither entry, which still tells the client that the handler finished.
    if (parts.message) {
        reply.set("message", parts.message);
    }
    if (parts.error) {
        reply.set("error", parts.error);
    }
}

// Runs under the binding made by `handleRequest`, which keeps the context, and with it the table
// that `found` points into, alive across the await.
Concurrency::Task<void> handle(XPC::Object request) {
    auto [route, message] = unpack(request);
    if (!route) {
        Logger::xpc().error("No route specified in message");
        co_return;
    }
    auto& context = *XPCServer::context.get();
    std::string identifier;
    try {
        // The decoder made here stays in the context, so a stored handler that decodes its message
        // reuses it.
        identifier = context.decoder().decode<std::string>(route);
    } catch (...) {
        Logger::xpc().error("Failed to decode route: %@", std::current_exception());
        co_return;
    }
    const auto found = context.handlers().find(identifier);
    if (found == context.handlers().end()) {
        Logger::xpc().error("No handler registered for route: %s", identifier);
        co_return;
    }
    std::optional<detail::ReplyParts> parts;
    std::exception_ptr failure;
    try {
        // The stored handler also decodes the message and encodes the result, so errors from those
        // steps land in this catch too. A failure of the route's declared kind does not: it comes
        // back as `parts->error` and is sent to the client.
        parts = co_await found->second(std::move(message));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Logger::xpc().error("Failed to handle message for route %s: %@", identifier, failure);
        co_return;
    }
    // No parts at all marks a one-way route; parts whose two entries are empty still lead to a
    // reply below.
    if (!parts) {
        co_return;
    }
    XPC::Object reply = XPC::Object::createReply(request);
    const auto connection = request.remoteConnection();
    if (!reply || !connection) {
        Logger::xpc().error("Failed to create reply");
        co_return;
    }
    pack(*parts, reply);
    connection->sendMessage(reply);
}

void logConnectionError(const XPC::Object& error) {
    if (error == XPC::errorConnectionInterrupted()) {
        Logger::xpc().info("Connection interrupted");
    } else if (error == XPC::errorConnectionInvalid()) {
        Logger::xpc().info("Connection invalid");
    } else if (error == XPC::errorTerminationImminent()) {
        Logger::xpc().info("Connection termination imminent");
    } else if (error == XPC::errorPeerCodeSigningRequirement()) {
        Logger::xpc().info("Peer code signing requirement not satisfied");
    } else {
        Logger::xpc().info("Unknown XPC error condition");
    }
}

void handleEvent(const std::shared_ptr<XPC::Connection>& connection, const std::shared_ptr<const Handlers>& handlers,
                 const XPC::Object& event) {
    if (!event) {
        return;
    }
    switch (event.type()) {
        case XPC::Type::dictionary:
            // The closure holds its own references to the table and the request, since the task
            // can outlive this callback.
            ServiceHost::dispatch(connection, [handlers, request = event]() {
                return detail::handleRequest(request, handlers);
            });
            return;
        case XPC::Type::error: logConnectionError(event); return;
        default: return;
    }
}

}  // namespace

const Concurrency::TaskLocal<std::shared_ptr<XPCServer::Context>> XPCServer::context{nullptr};

std::shared_ptr<XPCServer> XPCServer::xpcService() {
    return std::make_shared<XPCServer>(ServiceHost::xpcService());
}

std::shared_ptr<XPCServer> XPCServer::xpcService(std::string peerCodeSigningRequirements) {
    return std::make_shared<XPCServer>(ServiceHost::bundleService(std::move(peerCodeSigningRequirements), Logger::xpc()));
}

std::shared_ptr<XPCServer> XPCServer::machService(std::string machService, std::string peerCodeSigningRequirements) {
    return std::make_shared<XPCServer>(
        ServiceHost::machService(std::move(machService), std::move(peerCodeSigningRequirements), Logger::xpc()));
}

std::shared_ptr<XPCServer> XPCServer::launchService(std::string machService, std::string peerCodeSigningRequirements) {
    auto server = XPCServer::machService(std::move(machService), std::move(peerCodeSigningRequirements));
    // Registered before the caller gets the server, so a program that registers "version" itself
    // replaces this handler.
    server->registerRoute(versionRoute, &answerVersion);
    return server;
}

void XPCServer::run() {
    // `handlers()` is virtual, so a subclass that overrides it decides which table is published.
    ServiceHost::run(run_, handlers(), &detail::installRouteDispatch);
}

namespace detail {

void installRouteDispatch(const std::shared_ptr<XPC::Connection>& connection,
                          std::shared_ptr<const XPCServer::Handlers> handlers) {
    ServiceHost::installDispatch(connection, std::move(handlers), &handleEvent);
}

Concurrency::Task<void> handleRequest(XPC::Object request, std::shared_ptr<const XPCServer::Handlers> handlers) {
    CodeSigning::PeerCredentials peer;
    if (const auto connection = request.remoteConnection()) {
        peer.effectiveUserID = connection->effectiveUserID();
        peer.effectiveGroupID = connection->effectiveGroupID();
        peer.processID = connection->processID();
        peer.supplementaryGroupIDs = connection->supplementaryGroupIDs();
    }
    auto context = std::make_shared<XPCServer::Context>(std::move(handlers), std::move(peer));
    // `handle` takes the request by value, so its coroutine keeps a reference of its own,
    // independent of this closure.
    co_await XPCServer::context.withValue(std::move(context), [request = std::move(request)]() {
        return handle(request);
    });
}

}  // namespace detail

}  // namespace ZKXPC
