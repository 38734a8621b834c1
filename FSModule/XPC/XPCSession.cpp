/*
 * Keeps one connection to a named service and replaces it when it has ended, so callers can go on
 * sending through the same session. The send forms obtain their connection from `connection()`,
 * which reopens under the mutex unless `cancel()` has been called.
 */
#include "FSModule/XPC/XPCSession.h"

namespace ZKXPC {

// `open()` reads `service_` and `name_`, so both must stay declared before `connection_` in the
// class.
XPCSession::XPCSession(Service service, std::string name)
    : service_(service), name_(std::move(name)), connection_(open()) {}

XPCSession::~XPCSession() {
    cancel();
}

std::shared_ptr<XPCSession> XPCSession::xpcService(std::string_view name) {
    return std::make_shared<XPCSession>(Service::xpcService, std::string(name));
}

std::shared_ptr<XPCSession> XPCSession::machService(std::string_view name) {
    return std::make_shared<XPCSession>(Service::machService, std::string(name));
}

std::shared_ptr<XPC::Connection> XPCSession::open() const {
    auto connection = service_ == Service::xpcService ? XPC::Connection::createXPCService(name_)
                                                      : XPC::Connection::createMachService(name_);
    // The handler must be in place before `resume()`, which starts event delivery.
    connection->setEventHandler([](const XPC::Object&) {});
    connection->resume();
    return connection;
}

std::shared_ptr<XPC::Connection> XPCSession::connection() {
    std::lock_guard lock(mutex_);
    // Checking and replacing under one lock keeps concurrent senders from each opening a
    // connection. After `cancel()` the ended connection is handed out as it is, so later sends
    // fail instead of reviving the session.
    if (connection_->isEnded() && !cancelled_) {
        connection_ = open();
    }
    return connection_;
}

void XPCSession::cancel() {
    std::shared_ptr<XPC::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        connection = connection_;
    }
    // Cancelled outside the lock; `cancelled_` is already set, so `connection()` can no longer
    // swap in a new one.
    connection->cancel();
}

void XPCSession::send(const XPC::Object& message) {
    connection()->sendMessage(message);
}

std::function<void(ZKFoundation::ReplyResolver<XPC::Object, ZKFoundation::Never>)> XPCSession::sender(
    XPC::Object message) {
    // The connection is chosen when the closure is made, not when it runs.
    return [connection = connection(), message = std::move(message)](auto reply) {
        connection->sendMessageWithReply(message, std::move(reply));
    };
}

Concurrency::Task<XPC::Object> XPCSession::sendWithReply(XPC::Object message) {
    return ZKFoundation::sendWithDeadline<XPC::Object>(sender(std::move(message)), {});
}

Concurrency::Task<XPC::Object> XPCSession::send(XPC::Object message, Concurrency::DispatchTime deadline,
                                                OnTimeout onTimeout) {
    return ZKFoundation::sendWithDeadline<XPC::Object>(sender(std::move(message)), std::move(onTimeout), deadline);
}

}  // namespace ZKXPC
