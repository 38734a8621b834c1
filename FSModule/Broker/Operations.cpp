/*
 * Answers the two XPC requests that pair an advertiser's endpoint with a discoverer by volume
 * UUID. Each handler checks its request, fixes a deadline, suspends in the shared broker until the
 * counterpart comes or the wait fails, then replies itself. A broker failure ends in the log and a
 * negative reply and does not leave the handler.
 */
#include "FSModule/Broker/Operations.h"

#include <exception>
#include <optional>
#include <string>

#include "FSModule/Common/Loggers.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"

namespace ZKBroker {

// Parameters are taken by value because the coroutine suspends: its frame must own the broker and
// the request until the reply is sent.
Concurrency::Task<void> volumeAdvertise(std::shared_ptr<VolumeBroker> broker, XPC::XPCDictionary request,
                                        Concurrency::Duration timeout) {
    const auto volume = request.get<Foundation::UUID>("Volume");
    const auto endpoint = request.get<XPC::Object>("Endpoint");  // any kind of object
    if (!volume || !endpoint) {
        Logger::broker().error("Received invalid 'volume-advertise' message");
        co_return;
    }
    const std::string name = volume->uuidString();
    Logger::broker().info("Received 'volume-advertise' message for volume %s", name);
    const auto deadline = VolumeBroker::Clock::now() + timeout;

    bool success = false;
    try {
        // Returns normally only once a discoverer took the endpoint, so `success` means handed
        // over, not merely stored.
        co_await broker->advertise(*volume, *endpoint, deadline);
        success = true;
    } catch (...) {
        Logger::broker().error("Failed to broker 'volume-advertise' message for volume %s: %@", name,
                               std::current_exception());
    }
    XPC::XPCDictionary reply;
    reply.set("Success", success);
    request.reply(reply);
    Logger::broker().info("Sent 'volume-advertise' reply for volume %s", name);
}

Concurrency::Task<void> volumeDiscover(std::shared_ptr<VolumeBroker> broker, XPC::XPCDictionary request,
                                       Concurrency::Duration timeout) {
    const auto volume = request.get<Foundation::UUID>("Volume");
    if (!volume) {
        Logger::broker().error("Received invalid 'volume-discover' message");
        co_return;
    }
    const std::string name = volume->uuidString();
    Logger::broker().info("Received 'volume-discover' for volume %s", name);
    // Time spent queued for the broker's executor counts too: with 10 seconds, a discoverer
    // arriving at second 3 fails at about second 13 unless matched or replaced.
    const auto deadline = VolumeBroker::Clock::now() + timeout;

    // Stays empty when `discover` throws, and so doubles as the failure flag for the reply.
    std::optional<XPC::Object> endpoint;
    try {
        endpoint = co_await broker->discover(*volume, deadline);
    } catch (...) {
        Logger::broker().error("Failed to broker 'volume-discover' message for volume %s: %@", name,
                               std::current_exception());
    }
    XPC::XPCDictionary reply;
    reply.set("Success", endpoint.has_value());
    if (endpoint) {
        reply.set("Endpoint", *endpoint);
    }
    request.reply(reply);
    Logger::broker().info("Sent 'volume-discover' reply for volume %s", name);
}

void registerOperations(ZKXPC::XPCLegacyServer& server, std::shared_ptr<VolumeBroker> broker,
                        Concurrency::Duration timeout) {
    using DictionaryHandler = ZKXPC::XPCLegacyServer::DictionaryHandler;
    // Both handlers must capture the same broker, or the two parties would never meet.
    server.registerOperation("volume-advertise", DictionaryHandler([broker, timeout](XPC::XPCDictionary request) {
        return volumeAdvertise(broker, std::move(request), timeout);
    }));
    server.registerOperation("volume-discover", DictionaryHandler([broker, timeout](XPC::XPCDictionary request) {
        return volumeDiscover(broker, std::move(request), timeout);
    }));
}

}  // namespace ZKBroker
