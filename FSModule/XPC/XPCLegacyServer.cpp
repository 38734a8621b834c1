#include "FSModule/XPC/XPCLegacyServer.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "FSModule/Common/Loggers.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/Bundle.h"
#include "Platform/XPC/Transaction.h"

namespace ZKXPC {

namespace {

using Handlers = XPCLegacyServer::Handlers;

/// The table `run()` publishes, once per process; every accepted connection
/// takes it from here. Never destroyed: connection queues may still read it
/// while the process exits.
ZKFoundation::Protected<std::shared_ptr<const Handlers>>& publishedHandlers() {
    static auto& box = *new ZKFoundation::Protected<std::shared_ptr<const Handlers>>(nullptr);
    return box;
}

// The handler is held by a shared pointer that the running task keeps, so the
// handler (and a coroutine lambda's captures) outlives every request it serves.
Concurrency::Task<void> replyForm(std::shared_ptr<const XPCLegacyServer::ReplyHandler> handler, XPC::Object request) {
    XPC::Object reply = XPC::Object::createReply(request);
    const auto connection = request.remoteConnection();
    if (!reply || !connection) {
        Logger::foundation().error("Failed to prepare reply for request");
        co_return;
    }
    co_await (*handler)(request, reply);
    connection->sendMessage(reply);
}

Concurrency::Task<void> dictionaryForm(std::shared_ptr<const XPCLegacyServer::DictionaryHandler> handler,
                                       XPC::Object request) {
    co_await (*handler)(XPC::XPCDictionary(std::move(request)));
}

Concurrency::Task<void> answerVersion(XPC::Object, XPC::Object reply) {
    Logger::foundation().info("Received 'version' request");
    const auto text = XPC::mainBundleInfoString("CFBundleVersion");
    const auto version = text ? detail::parseBundleVersion(*text) : std::nullopt;
    if (!version) {
        // The program's bundle must carry a decimal version.
        Logger::foundation().error("Failed to read CFBundleVersion");
        Base::fatalError();
    }
    reply.set("Version", XPC::Object::int64(*version));
    co_return;
}

/// One dispatched request: the handler, then the end of the transaction and of
/// the connection.
Concurrency::Task<void> serve(std::shared_ptr<const Handlers> handlers, const XPCLegacyServer::Handler* handler,
                              XPC::Object request, std::shared_ptr<XPC::Connection> connection) {
    try {
        co_await (*handler)(std::move(request));
    } catch (...) {
        // Handlers return nothing; an escaping error ends the request like a return.
    }
    handlers.reset();
    XPC::transactionEnd();
    connection->cancel();
}

void handleEvent(const std::shared_ptr<XPC::Connection>& connection,
                 const std::shared_ptr<const Handlers>& handlers, const XPC::Object& event) {
    // Connection errors and anything else that is not a request are ignored.
    if (!event || event.type() != XPC::Type::dictionary) {
        return;
    }
    const std::string* operation = event.get("Operation").stringValue();
    if (!operation) {
        Logger::foundation().error("Operation missing from request");
        connection->cancel();
        return;
    }
    const auto found = handlers->find(*operation);
    if (found == handlers->end()) {
        Logger::foundation().error("Operation '%s' unsupported", *operation);
        connection->cancel();
        return;
    }
    XPC::transactionBegin();
    Concurrency::spawn([handlers, handler = &found->second, request = event, connection]() {
        return serve(handlers, handler, request, connection);
    });
}

[[noreturn]] void parkMainThread() {
    for (;;) {
        pause();
    }
}

}  // namespace

XPCLegacyServer::XPCLegacyServer(StartRoutine run) : run_(std::move(run)) {}

std::shared_ptr<XPCLegacyServer> XPCLegacyServer::xpcService() {
    return std::make_shared<XPCLegacyServer>([] {
        XPC::main([](const std::shared_ptr<XPC::Connection>& connection) {
            initialize(connection);
            connection->resume();
        });
    });
}

std::shared_ptr<XPCLegacyServer> XPCLegacyServer::machService(std::string machService,
                                                              std::string peerCodeSigningRequirements) {
    return std::make_shared<XPCLegacyServer>(
        [machService = std::move(machService), requirement = std::move(peerCodeSigningRequirements)] {
            const auto listener = detail::listen(machService, requirement, &XPCLegacyServer::initialize);
            parkMainThread();
        });
}

std::shared_ptr<XPCLegacyServer> XPCLegacyServer::launchService(std::string machService,
                                                                std::string peerCodeSigningRequirements) {
    auto server = XPCLegacyServer::machService(std::move(machService), std::move(peerCodeSigningRequirements));
    server->registerOperation("version", ReplyHandler(&answerVersion));
    return server;
}

void XPCLegacyServer::registerOperation(std::string operation, Handler handler) {
    handlers_.insert_or_assign(std::move(operation), std::move(handler));
}

void XPCLegacyServer::registerOperation(std::string operation, ReplyHandler handler) {
    auto shared = std::make_shared<const ReplyHandler>(std::move(handler));
    registerOperation(std::move(operation), Handler([shared](XPC::Object request) {
        return replyForm(shared, std::move(request));
    }));
}

void XPCLegacyServer::registerOperation(std::string operation, DictionaryHandler handler) {
    auto shared = std::make_shared<const DictionaryHandler>(std::move(handler));
    registerOperation(std::move(operation), Handler([shared](XPC::Object request) {
        return dictionaryForm(shared, std::move(request));
    }));
}

void XPCLegacyServer::run() {
    auto table = std::make_shared<const Handlers>(handlers());
    publishedHandlers().withLock([&](std::shared_ptr<const Handlers>& published) {
        if (published) {
            Base::fatalError();  // run() a second time in this process
        }
        published = std::move(table);
    });
    run_();
    std::exit(0);
}

void XPCLegacyServer::initialize(const std::shared_ptr<XPC::Connection>& connection) {
    auto table = publishedHandlers().withLock([](const std::shared_ptr<const Handlers>& published) {
        return published;
    });
    if (table) {
        detail::installDispatch(connection, std::move(table));
    }
}

namespace detail {

void installDispatch(const std::shared_ptr<XPC::Connection>& connection,
                     std::shared_ptr<const XPCLegacyServer::Handlers> handlers) {
    // The handler holds the connection; the connection drops its handler
    // when it ends, which breaks the cycle.
    connection->setEventHandler([connection, handlers = std::move(handlers)](const XPC::Object& event) {
        handleEvent(connection, handlers, event);
    });
}

std::shared_ptr<XPC::Connection> listen(std::string_view machService, std::string_view peerCodeSigningRequirements,
                                        std::function<void(const std::shared_ptr<XPC::Connection>&)> setUp,
                                        const Logging::Logger& logger) {
    auto listener = XPC::Connection::createMachService(machService, true);
    if (listener->setPeerCodeSigningRequirement(peerCodeSigningRequirements) != 0) {
        // A configuration error of the embedding program.
        logger.error("Failed to set XPC peer code signing requirement");
        Base::fatalError();
    }
    listener->setEventHandler([setUp = std::move(setUp)](const XPC::Object& event) {
        if (!event || event.type() != XPC::Type::connection) {
            return;
        }
        const auto connection = event.connectionValue();
        setUp(connection);
        connection->activate();
    });
    listener->activate();
    return listener;
}

std::optional<std::int64_t> parseBundleVersion(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    // Digits are taken as a magnitude so that the most negative value parses.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto largest = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > largest + 1) {
            return std::nullopt;
        }
        return magnitude == largest + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace detail

}  // namespace ZKXPC
