#pragma once
// For the test programs that talk to an XPC service: send a request and wait
// for its outcome on the calling thread.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Platform/XPC/Connection.h"

namespace VornexTest {

/// Sends `request` on the active `connection` and waits for the reply (or
/// the error object that ends it).
inline XPC::Object callAndWait(const std::shared_ptr<XPC::Connection>& connection, const XPC::Object& request) {
    std::mutex mutex;
    std::condition_variable arrived;
    XPC::Object outcome;
    connection->sendMessageWithReply(request, [&](const XPC::Object& reply) {
        std::lock_guard lock(mutex);
        outcome = reply;
        arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return static_cast<bool>(outcome); });
    return outcome;
}

}  // namespace VornexTest
