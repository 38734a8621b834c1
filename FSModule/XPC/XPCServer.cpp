#include "FSModule/XPC/XPCServer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "FSModule/Common/Loggers.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/Bundle.h"
#include "Platform/XPC/Transaction.h"

namespace ZKXPC {

namespace {

using Handlers = XPCServer::Handlers;

/// The table `run()` publishes, before any listener exists; connections read
/// it afterwards. Never destroyed: connection queues may still read it while
/// the process exits.
std::atomic<const std::shared_ptr<const Handlers>*> publishedHandlers{nullptr};

[[noreturn]] void parkMainThread() {
    for (;;) {
        pause();
    }
}

bool onMainThread() {
    return syscall(SYS_gettid) == getpid();
}

const XPCRoute<void, std::int64_t> versionRoute("version");

Concurrency::Task<std::int64_t> answerVersion() {
    Logger::xpc().info("Received 'version' request");
    const auto text = XPC::mainBundleInfoString("CFBundleVersion");
    const auto version = text ? detail::parseBundleVersion(*text) : std::nullopt;
    if (!version) {
        Logger::xpc().error("Failed to read CFBundleVersion");
        co_return -1;
    }
    co_return *version;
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
    if (parts.message) {
        reply.set("message", parts.message);
    }
    if (parts.error) {
        reply.set("error", parts.error);
    }
}

Concurrency::Task<void> handle(XPC::Object request) {
    auto [route, message] = unpack(request);
    if (!route) {
        Logger::xpc().error("No route specified in message");
        co_return;
    }
    auto& context = *XPCServer::context.get();
    std::string identifier;
    try {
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
        parts = co_await found->second(std::move(message));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Logger::xpc().error("Failed to handle message for route %s: %@", identifier, failure);
        co_return;
    }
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

/// One dispatched request: handled in its own context, then the transaction
/// closes and the connection is cancelled.
Concurrency::Task<void> serve(std::shared_ptr<const Handlers> handlers, XPC::Object request,
                              std::shared_ptr<XPC::Connection> connection) {
    try {
        co_await detail::handleRequest(std::move(request), std::move(handlers));
    } catch (...) {
        // handleRequest logs every failure of the request; nothing else may
        // keep the transaction open.
    }
    XPC::transactionEnd();
    connection->cancel();
}

void handleEvent(const std::shared_ptr<XPC::Connection>& connection, const std::shared_ptr<const Handlers>& handlers,
                 const XPC::Object& event) {
    if (!event) {
        return;
    }
    switch (event.type()) {
        case XPC::Type::dictionary:
            XPC::transactionBegin();
            Concurrency::spawn([handlers, request = event, connection]() { return serve(handlers, request, connection); });
            return;
        case XPC::Type::error: logConnectionError(event); return;
        default: return;
    }
}

}  // namespace

const Concurrency::TaskLocal<std::shared_ptr<XPCServer::Context>> XPCServer::context{nullptr};

std::shared_ptr<XPCServer> XPCServer::xpcService() {
    return std::make_shared<XPCServer>([] {
        XPC::main([](const std::shared_ptr<XPC::Connection>& connection) {
            initialize(connection);
            connection->resume();
        });
    });
}

std::shared_ptr<XPCServer> XPCServer::xpcService(std::string peerCodeSigningRequirements) {
    return std::make_shared<XPCServer>([requirement = std::move(peerCodeSigningRequirements)] {
        const auto name = XPC::mainBundleInfoString("CFBundleIdentifier");
        if (!name) {
            Base::fatalError("XPC service without a bundle identifier");
        }
        const auto listener = detail::listenForRoutes(*name, requirement, &XPCServer::initialize);
        parkMainThread();
    });
}

std::shared_ptr<XPCServer> XPCServer::machService(std::string machService, std::string peerCodeSigningRequirements) {
    return std::make_shared<XPCServer>(
        [machService = std::move(machService), requirement = std::move(peerCodeSigningRequirements)] {
            const auto listener = detail::listenForRoutes(machService, requirement, &XPCServer::initialize);
            parkMainThread();
        });
}

std::shared_ptr<XPCServer> XPCServer::launchService(std::string machService, std::string peerCodeSigningRequirements) {
    auto server = XPCServer::machService(std::move(machService), std::move(peerCodeSigningRequirements));
    server->registerRoute(versionRoute, &answerVersion);
    return server;
}

void XPCServer::run() {
    if (!onMainThread()) {
        Base::fatalError();
    }
    if (!publishedHandlers.load()) {
        publishedHandlers.store(new std::shared_ptr<const Handlers>(std::make_shared<const Handlers>(handlers())));
    }
    run_();
    std::exit(0);
}

void XPCServer::initialize(const std::shared_ptr<XPC::Connection>& connection) {
    if (const auto* table = publishedHandlers.load()) {
        detail::installRouteDispatch(connection, *table);
    }
}

namespace detail {

void installRouteDispatch(const std::shared_ptr<XPC::Connection>& connection,
                          std::shared_ptr<const XPCServer::Handlers> handlers) {
    // The handler holds the connection; the connection drops its handler
    // when it ends, which breaks the cycle.
    connection->setEventHandler([connection, handlers = std::move(handlers)](const XPC::Object& event) {
        handleEvent(connection, handlers, event);
    });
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
    co_await XPCServer::context.withValue(std::move(context), [request = std::move(request)]() {
        return handle(request);
    });
}

std::shared_ptr<XPC::Connection> listenForRoutes(std::string_view name, std::string_view peerCodeSigningRequirements,
                                                 std::function<void(const std::shared_ptr<XPC::Connection>&)> setUp) {
    return listen(name, peerCodeSigningRequirements, std::move(setUp), Logger::xpc());
}

}  // namespace detail

}  // namespace ZKXPC
