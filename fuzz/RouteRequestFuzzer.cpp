// Fuzzes the route server's request path: "route" and "message" values made
// from arbitrary bytes go through the same handling as a received request
// (route decoding, table look-up, message decoding for routes of several
// shapes, the handler, reply encoding). The first byte says which parts the
// request has and whether "route" names a registered route; the second where
// the rest splits between the two parts.
// Checks: no crash, nothing thrown out of the handling, and every message a
// handler receives encodes to JSON that decodes to the same value.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FSModule/XPC/InstallRoute.h"
#include "FSModule/XPC/XPCServer.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "FuzzerSupport.h"
#include "Platform/Logging/Logger.h"

namespace {

using Concurrency::Task;

/// A decoded value must survive a second trip through the coders.
template <class T>
void checkRoundTrip(const T& value) {
    const XPC::Object encoded = ZKXPC::JSONEncoder().encode(value);
    if (!(ZKXPC::JSONDecoder().decode<T>(encoded) == value)) {
        std::abort();
    }
}

struct Point {
    std::int64_t x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
void to_json(nlohmann::json& json, const Point& point) { json = {{"x", point.x}, {"y", point.y}}; }
void from_json(const nlohmann::json& json, Point& point) {
    json.at("x").get_to(point.x);
    json.at("y").get_to(point.y);
}

const std::vector<std::string> names{"install", "numbers", "text", "point", "object", "version"};

std::shared_ptr<const ZKXPC::XPCServer::Handlers> table() {
    ZKXPC::XPCServer server([] { std::abort(); });
    server.registerRoute(ZKXPC::XPCProtocol::Install::route, [](bool force) -> Task<void> {
        if (force) {
            throw ZKXPC::XPCProtocol::Install::Error({"a"});
        }
        co_return;
    });
    server.registerRoute(ZKXPC::XPCRoute<std::vector<std::int64_t>, std::int64_t>("numbers"),
                         [](std::vector<std::int64_t> numbers) -> Task<std::int64_t> {
                             checkRoundTrip(numbers);
                             co_return static_cast<std::int64_t>(numbers.size());
                         });
    server.registerRoute(ZKXPC::XPCRoute<std::string, std::string, ZKXPC::XPCProtocol::Install::Error>("text"),
                         [](std::string text) -> Task<std::string> {
                             if (text.empty()) {
                                 throw ZKXPC::XPCProtocol::Install::Error();
                             }
                             checkRoundTrip(text);
                             co_return text;
                         });
    server.registerRoute(ZKXPC::XPCRoute<Point, void>("point"), [](Point point) -> Task<void> {
        if (point.y == point.y) {  // NaN has no JSON form
            checkRoundTrip(point);
        }
        co_return;
    });
    server.registerRoute(ZKXPC::XPCRoute<XPC::Object, XPC::Object>("object"),
                         [](XPC::Object message) -> Task<XPC::Object> { co_return message; });
    server.registerRoute(ZKXPC::XPCRoute<void, ZKXPC::XPCProtocol::Install::Error>("version"),
                         []() -> Task<ZKXPC::XPCProtocol::Install::Error> {
                             co_return ZKXPC::XPCProtocol::Install::Error({"b"});
                         });
    return std::make_shared<const ZKXPC::XPCServer::Handlers>(server.handlers());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto handlers = [] {
        Logging::setSink(std::make_shared<VornexFuzz::Silent>());
        return table();
    }();
    if (size < 2) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::size_t rest = size - 2;
    const std::size_t split = rest == 0 ? 0 : data[1] % (rest + 1);
    const auto* routeBytes = data + 2;
    const auto* messageBytes = routeBytes + split;

    XPC::Object request = XPC::Object::dictionary();
    if (flags & 1) {
        if (flags & 2) {
            const std::string route = "\"" + names[(flags >> 4) % names.size()] + "\"";
            request.set("route", XPC::Object::data(route.data(), route.size()));
        } else {
            request.set("route", XPC::Object::data(routeBytes, split));
        }
    }
    if (flags & 4) {
        request.set("message", XPC::Object::data(messageBytes, rest - split));
    }
    Concurrency::runBlocking([request]() { return ZKXPC::detail::handleRequest(request, handlers); });
    return 0;
}
