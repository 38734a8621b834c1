#include "Platform/XPC/XPCSession.h"

#include "Platform/XPC/Connection.h"

namespace XPC {

const char* XPCRichError::what() const noexcept {
    return errorDescription(kind_);
}

XPCSession::XPCSession(std::string_view machService, CancellationHandler cancellationHandler)
    : connection_(Connection::createMachService(machService)) {
    // Outcomes reach the reply handlers; the end of the connection (its last
    // event, the invalid error) reaches the cancellation handler.
    connection_->setEventHandler([handler = std::move(cancellationHandler)](const Object& event) {
        if (handler && event == errorConnectionInvalid()) {
            handler();
        }
    });
    connection_->activate();
    // A service that cannot be reached ends the connection during activation.
    if (connection_->isEnded()) {
        throw XPCRichError(ErrorKind::connectionInvalid);
    }
}

XPCSession::~XPCSession() {
    connection_->cancel();
}

void XPCSession::checkOpen() const {
    if (connection_->isEnded()) {
        throw XPCRichError(ErrorKind::connectionInvalid);
    }
}

void XPCSession::send(const XPCDictionary& message) const {
    checkOpen();
    connection_->sendMessage(message.object());
}

void XPCSession::send(const XPCDictionary& message, ReplyHandler replyHandler) const {
    checkOpen();
    connection_->sendMessageWithReply(message.object(), [handler = std::move(replyHandler)](const Object& reply) {
        if (auto kind = reply.errorKind()) {
            handler(XPCRichError(*kind));
        } else {
            handler(XPCDictionary(reply));
        }
    });
}

void XPCSession::cancel(std::string_view) {
    connection_->cancel();
}

}  // namespace XPC
