#pragma once
// Routes and values shared by the route server and client tests and by the
// route service program they talk to.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FSModule/XPC/XPCRoute.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC::Testing {

/// A failure value of the test routes.
struct Refusal : std::exception {
    Refusal() = default;
    explicit Refusal(std::string reason) : reason(std::move(reason)) {}
    std::string reason;
    friend bool operator==(const Refusal& lhs, const Refusal& rhs) { return lhs.reason == rhs.reason; }
};
inline void to_json(nlohmann::json& json, const Refusal& refusal) { json = {{"reason", refusal.reason}}; }
inline void from_json(const nlohmann::json& json, Refusal& refusal) { json.at("reason").get_to(refusal.reason); }

using Numbers = std::vector<std::int64_t>;

// One route of each shape, named after its row.
inline const XPCRoute<XPC::Object, XPC::Object> row1("row1");
inline const XPCRoute<XPC::Object, void> row2("row2");
inline const XPCRoute<void, XPC::Object> row3("row3");
inline const XPCRoute<Numbers, std::int64_t, Refusal> row4("row4");
inline const XPCRoute<Numbers, std::int64_t> row5("row5");
inline const XPCRoute<bool, void, Refusal> row6("row6");
inline const XPCRoute<std::string, void> row7("row7");
inline const XPCRoute<void, std::string, Refusal> row8("row8");
inline const XPCRoute<void, std::string> row9("row9");
inline const XPCRoute<void, void, Refusal> row10("row10");
inline const XPCRoute<void, void> row11("row11");

/// The built-in route of launch-service servers, as a client declares it.
inline const XPCRoute<void, std::int64_t> version("version");

/// The text of an XPC data object's bytes; nothing for other objects.
inline std::optional<std::string> textOf(const XPC::Object& object) {
    const auto bytes = object ? object.dataBytes() : std::nullopt;
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

/// An XPC data object holding `text`.
inline XPC::Object data(std::string_view text) {
    return XPC::Object::data(text.data(), text.size());
}

/// A route request as the wire has it: "route" holds `route` (raw JSON text
/// in data), "message" `message` when given.
inline XPC::Object routeRequest(std::string_view routeJSON, XPC::Object message = {}) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("route", data(routeJSON));
    if (message) {
        request.set("message", message);
    }
    return request;
}

}  // namespace ZKXPC::Testing
