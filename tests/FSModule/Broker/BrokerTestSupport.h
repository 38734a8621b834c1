#pragma once
// Requests of the broker's protocol, sent the way its clients send them: one
// connection per request, the reply collected in an inbox.

#include <memory>
#include <string_view>
#include <vector>

#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/XPCDictionary.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKBroker::Testing {

/// {"Operation": "volume-advertise", "Volume": volume, "Endpoint": endpoint}.
inline XPC::Object advertisement(const Foundation::UUID& volume, const XPC::Object& endpoint) {
    XPC::XPCDictionary request;
    request.set("Operation", "volume-advertise");
    request.set("Volume", volume);
    request.set("Endpoint", endpoint);
    return request.object();
}

/// {"Operation": "volume-discover", "Volume": volume}.
inline XPC::Object discovery(const Foundation::UUID& volume) {
    XPC::XPCDictionary request;
    request.set("Operation", "volume-discover");
    request.set("Volume", volume);
    return request.object();
}

/// A request the broker rejects without a reply, with the line it logs.
struct InvalidRequest {
    const char* name;
    XPC::Object request;
    const char* logged;
};

/// Each way of leaving out "Volume" or "Endpoint", or of giving "Volume" as
/// text instead of a uuid, for `volume`.
inline std::vector<InvalidRequest> invalidRequests(const Foundation::UUID& volume) {
    const auto without = [](XPC::Object request, const char* key) {
        request.remove(key);
        return request;
    };
    const auto volumeAsText = [&](XPC::Object request) {
        request.set("Volume", XPC::Object::string(volume.uuidString()));
        return request;
    };
    const XPC::Object endpoint = XPC::Object::string("endpoint");
    const char* advertiseLine = "Received invalid 'volume-advertise' message";
    const char* discoverLine = "Received invalid 'volume-discover' message";
    return {
        {"advertise, Volume missing", without(advertisement(volume, endpoint), "Volume"), advertiseLine},
        {"advertise, Volume as text", volumeAsText(advertisement(volume, endpoint)), advertiseLine},
        {"advertise, Endpoint missing", without(advertisement(volume, endpoint), "Endpoint"), advertiseLine},
        {"discover, Volume missing", without(discovery(volume), "Volume"), discoverLine},
        {"discover, Volume as text", volumeAsText(discovery(volume)), discoverLine},
    };
}

/// One request in flight on a connection of its own.
class Call {
public:
    /// Sends `message` on `connection` (a client not yet activated).
    Call(std::shared_ptr<XPC::Connection> connection, const XPC::Object& message)
        : connection_(std::move(connection)), reply_(XPC::Testing::makeInbox<XPC::Object>()) {
        connection_->setEventHandler([](const XPC::Object&) {});
        connection_->activate();
        connection_->sendMessageWithReply(message, XPC::Testing::post(reply_));
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { connection_->cancel(); }

    /// The reply, or the error object the connection ended with when the
    /// service ended it without replying.
    XPC::Object reply() {
        if (!taken_) {
            taken_ = reply_->take().value_or(XPC::Object());
        }
        return taken_;
    }

private:
    std::shared_ptr<XPC::Connection> connection_;
    XPC::Testing::SharedInbox<XPC::Object> reply_;
    XPC::Object taken_;
};

}  // namespace ZKBroker::Testing
