/*
 * Exchanges single messages over XPC with a device daemon, a broker and a channel endpoint.
 * Requests that expect an answer go through `call`, which turns the asynchronous reply into a
 * blocking wait with a time limit. Its result has three cases: empty for no answer in time, an
 * error object for a connection that ended, or a real reply. `discoverVolume` yields an endpoint,
 * and `requestChannel` sends a request to one and gets a socket descriptor back.
 */
#include "Support/Serve/Rendezvous.h"

#include <condition_variable>
#include <mutex>

#include "FSModule/Broker/Parameters.h"
#include "FSModule/Daemon/Parameters.h"

namespace Serve {

namespace {

std::string describe(const XPC::Object& outcome) {
    if (!outcome) {
        return "no answer in time";
    }
    if (outcome.errorKind()) {
        return "the connection ended without an answer";
    }
    return "the answer was " + outcome.description();
}

}  // namespace

// Takes a connection that is not yet activated and cancels it before returning, so each request
// needs a new one.
XPC::Object call(const std::shared_ptr<XPC::Connection>& connection, const XPC::Object& request,
                 std::chrono::milliseconds patience) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable arrived;
        XPC::Object reply;
    };
    // Shared with the handler, which may run after a call that gave up.
    auto outcome = std::make_shared<Outcome>();
    // XPC wants a handler set before activation. It can stay empty, as a broken connection also
    // reaches the reply handler, as an error object.
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    connection->sendMessageWithReply(request, [outcome](const XPC::Object& reply) {
        std::lock_guard lock(outcome->mutex);
        outcome->reply = reply;
        outcome->arrived.notify_all();
    });
    XPC::Object reply;
    {
        std::unique_lock lock(outcome->mutex);
        // The predicate covers an answer that came before the wait began. An error object counts
        // as an answer and ends the wait early; after `patience` the reply may still be empty.
        outcome->arrived.wait_for(lock, patience, [&] { return static_cast<bool>(outcome->reply); });
        reply = outcome->reply;
    }
    connection->cancel();
    return reply;
}

std::optional<std::string> activateDevice(const Foundation::UUID& volume, std::string& why) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string("device-activate"));
    request.set("Identifier", XPC::Object::uuid(volume.bytes()));
    const auto reply = call(XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName), request);
    const std::string* name = reply ? reply.get("BSDName").stringValue() : nullptr;
    if (reply && !reply.errorKind() && reply.get("Success").boolValue() == true && name && !name->empty()) {
        return *name;
    }
    why = "the device daemon gave no device: " + describe(reply);
    return std::nullopt;
}

void deactivateDevice(const std::string& name, std::chrono::milliseconds patience) {
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    };
    // Shared because cancelling raises an error event too, which may reach the handler after this
    // function has returned.
    auto ended = std::make_shared<Ended>();
    XPC::Object message = XPC::Object::dictionary();
    message.set("Operation", XPC::Object::string("device-deactivate"));
    message.set("BSDName", XPC::Object::string(name));
    auto connection = XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName);
    connection->setEventHandler([ended](const XPC::Object& event) {
        if (event.errorKind()) {
            std::lock_guard lock(ended->mutex);
            ended->ended = true;
            ended->changed.notify_all();
        }
    });
    connection->activate();
    connection->sendMessage(message);
    {
        std::unique_lock lock(ended->mutex);
        // No reply is asked for; an error event on the connection is the sign to stop waiting. The
        // caller is not told whether it came or the time ran out.
        ended->changed.wait_for(lock, patience, [&] { return ended->ended; });
    }
    connection->cancel();
}

Discovery discoverVolume(const Foundation::UUID& volume) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string("volume-discover"));
    request.set("Volume", XPC::Object::uuid(volume.bytes()));
    const auto reply = call(XPC::Connection::createMachService(ZKBroker::Parameters::machService), request);
    if (!reply) {
        return {Discovery::Kind::lost, {}};
    }
    if (reply.errorKind()) {
        return {Discovery::Kind::ended, {}};
    }
    // A success without an endpoint counts as refused, so `found` always carries one.
    if (reply.get("Success").boolValue() != true || !reply.get("Endpoint")) {
        return {Discovery::Kind::refused, {}};
    }
    return {Discovery::Kind::found, reply.get("Endpoint")};
}

XPC::Object channelRequest(const std::optional<std::vector<std::string>>& options, const std::string& channelType) {
    XPC::Object request = XPC::Object::dictionary();
    // No list leaves "Options" out, while an empty list sends an empty array, so the receiver can
    // tell the two apart.
    if (options) {
        XPC::Object array = XPC::Object::array();
        for (const auto& option : *options) {
            array.append(XPC::Object::string(option));
        }
        request.set("Options", array);
    }
    request.set("ChannelType", XPC::Object::string(channelType));
    return request;
}

int requestChannel(const XPC::Object& endpoint, const XPC::Object& request, std::string& why) {
    const auto reply = call(XPC::Connection::createFromEndpoint(endpoint), request);
    // The descriptor is a duplicate that outlives the reply; the caller owns it and must close it.
    // A negative result comes with `why` filled in.
    const int descriptor = reply ? reply.get("FileHandle").dupFileDescriptor() : -1;
    if (descriptor < 0) {
        why = "the file-system module handed over no socket: " + describe(reply);
    }
    return descriptor;
}

}  // namespace Serve
