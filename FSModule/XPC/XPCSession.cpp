#include "FSModule/XPC/XPCSession.h"

namespace ZKXPC {

XPCSession::XPCSession(std::shared_ptr<XPC::Connection> connection) : connection_(std::move(connection)) {
    connection_->setEventHandler([](const XPC::Object&) {});
    connection_->resume();
}

XPCSession::~XPCSession() {
    connection_->cancel();
}

std::shared_ptr<XPCSession> XPCSession::xpcService(std::string_view name) {
    return std::make_shared<XPCSession>(XPC::Connection::createXPCService(name));
}

std::shared_ptr<XPCSession> XPCSession::machService(std::string_view name) {
    return std::make_shared<XPCSession>(XPC::Connection::createMachService(name));
}

void XPCSession::cancel() {
    connection_->cancel();
}

void XPCSession::send(const XPC::Object& message) {
    connection_->sendMessage(message);
}

Concurrency::Task<XPC::Object> XPCSession::sendWithReply(XPC::Object message) {
    return sendUntil(connection_, std::move(message), [](Future& future, OnTimeout) { return future.value(); }, {});
}

Concurrency::Task<XPC::Object> XPCSession::send(XPC::Object message, Concurrency::DispatchTime deadline,
                                                OnTimeout onTimeout) {
    return sendUntil(connection_, std::move(message), [deadline](Future& future, OnTimeout timeout) {
        return future.get(deadline, std::move(timeout));
    }, std::move(onTimeout));
}

}  // namespace ZKXPC
