/*
 * Serves requests that name their operation in an "Operation" entry. Registration wraps the
 * handler forms into one `Handler` type kept in a table, and `run` hands a copy of that table to
 * the host, so operations must be registered first. For a peer's event, `handleEvent` looks the
 * name up and passes the handler to `ServiceHost::dispatch`, which ends the connection after the
 * request.
 */
#include "FSModule/XPC/XPCLegacyServer.h"

#include "FSModule/Common/Loggers.h"
#include "Platform/Base/Fatal.h"

namespace ZKXPC {

namespace {

using Handlers = XPCLegacyServer::Handlers;

// The handler is held by a shared pointer that the running task keeps, so the
// handler (and a coroutine lambda's captures) outlives every request it serves.
Concurrency::Task<void> replyForm(std::shared_ptr<const XPCLegacyServer::ReplyHandler> handler, XPC::Object request) {
    XPC::Object reply = XPC::Object::createReply(request);
    const auto connection = request.remoteConnection();
    // Ends the request before the handler runs, so the peer gets no reply and the connection is
    // cancelled by the host.
    if (!reply || !connection) {
        Logger::foundation().error("Failed to prepare reply for request");
        co_return;
    }
    // The handler answers by setting entries in `reply`, and the message goes out once it has
    // finished. If it throws, the send is skipped and the error is dropped in `ServiceHost`.
    co_await (*handler)(request, reply);
    connection->sendMessage(reply);
}

// Sends no reply of its own, unlike `replyForm`. It is a coroutine so that its frame holds
// `handler` until the handler's task is done.
Concurrency::Task<void> dictionaryForm(std::shared_ptr<const XPCLegacyServer::DictionaryHandler> handler,
                                       XPC::Object request) {
    co_await (*handler)(XPC::XPCDictionary(std::move(request)));
}

Concurrency::Task<void> answerVersion(XPC::Object, XPC::Object reply) {
    const auto version = ServiceHost::version(Logger::foundation());
    if (!version) {
        // The program's bundle must carry a decimal version.
        Base::fatalError();
    }
    // A bundle version of "42" is sent as the int64 42, not as text.
    reply.set("Version", XPC::Object::int64(*version));
    co_return;
}

void handleEvent(const std::shared_ptr<XPC::Connection>& connection,
                 const std::shared_ptr<const Handlers>& handlers, const XPC::Object& event) {
    // Connection errors and anything else that is not a request are ignored.
    if (!event || event.type() != XPC::Type::dictionary) {
        return;
    }
    // A null pointer means there is no operation name to look up. This refusal and the next cancel
    // the connection themselves, because the cancel in `ServiceHost` comes only after a dispatched
    // request.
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
    // The table stays alive, and with it the handler, until the request ends.
    ServiceHost::dispatch(connection, [handlers, handler = &found->second, request = event]() {
        return (*handler)(request);
    });
}

}  // namespace

XPCLegacyServer::XPCLegacyServer(StartRoutine run) : run_(std::move(run)) {}

std::shared_ptr<XPCLegacyServer> XPCLegacyServer::xpcService() {
    return std::make_shared<XPCLegacyServer>(ServiceHost::xpcService());
}

std::shared_ptr<XPCLegacyServer> XPCLegacyServer::machService(std::string machService,
                                                              std::string peerCodeSigningRequirements) {
    return std::make_shared<XPCLegacyServer>(ServiceHost::machService(
        std::move(machService), std::move(peerCodeSigningRequirements), Logger::foundation()));
}

std::shared_ptr<XPCLegacyServer> XPCLegacyServer::launchService(std::string machService,
                                                                std::string peerCodeSigningRequirements) {
    // Builds on `machService` and adds a ready-made "version" operation, which a later
    // registration under that name replaces.
    auto server = XPCLegacyServer::machService(std::move(machService), std::move(peerCodeSigningRequirements));
    server->registerOperation("version", ReplyHandler(&answerVersion));
    return server;
}

void XPCLegacyServer::registerOperation(std::string operation, Handler handler) {
    // The last registration of a name wins.
    handlers_.insert_or_assign(std::move(operation), std::move(handler));
}

void XPCLegacyServer::registerOperation(std::string operation, ReplyHandler handler) {
    auto shared = std::make_shared<const ReplyHandler>(std::move(handler));
    // Naming `Handler` selects the overload that stores into the table; the wrapper shares
    // ownership of the typed handler with the requests it starts.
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
    // Does not return. The host copies the table at this point and calls `detail::installDispatch`
    // with that copy for an accepted peer.
    ServiceHost::run(run_, handlers(), &detail::installDispatch);
}

namespace detail {

void installDispatch(const std::shared_ptr<XPC::Connection>& connection,
                     std::shared_ptr<const XPCLegacyServer::Handlers> handlers) {
    // Binds the table to the connection's event handler, so `handleEvent` receives it with each
    // event and needs no access to the server object.
    ServiceHost::installDispatch(connection, std::move(handlers), &handleEvent);
}

}  // namespace detail

}  // namespace ZKXPC
