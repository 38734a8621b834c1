#pragma once
// Helpers shared by the operation server's tests: requests and one call per
// connection, as the server's clients make them.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/XPC/Connection.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKXPC::Testing {

/// {"Operation": operation}.
inline XPC::Object request(std::string_view operation) {
    XPC::Object dictionary = XPC::Object::dictionary();
    dictionary.set("Operation", XPC::Object::string(operation));
    return dictionary;
}

/// Activates the client `connection`, sends `message` on it and cancels it
/// again; returns the reply (or the error its reply handler got), and tells
/// through `ended` whether the service ended the connection afterwards.
inline XPC::Object call(const std::shared_ptr<XPC::Connection>& connection, const XPC::Object& message,
                        bool* ended = nullptr) {
    auto events = XPC::Testing::makeInbox<XPC::Object>();
    connection->setEventHandler(XPC::Testing::post(events));
    connection->activate();
    auto replies = XPC::Testing::makeInbox<XPC::Object>();
    connection->sendMessageWithReply(message, XPC::Testing::post(replies));
    XPC::Object reply = replies->take().value_or(XPC::Object());
    const bool gone = events->take() == XPC::errorConnectionInterrupted();
    if (ended) {
        *ended = gone;
    }
    connection->cancel();
    return reply;
}

using VornexTest::eventually;

/// The next line of `child` that starts with `prefix`; empty when none comes.
inline std::string lineStarting(XPC::Testing::Child& child, std::string_view prefix) {
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
        if (line.starts_with(prefix)) {
            return line;
        }
    }
    return {};
}

}  // namespace ZKXPC::Testing
