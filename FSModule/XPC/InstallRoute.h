#pragma once
// The installer's route, declared where both the installer and its callers
// can see it.
//
// "install": the message is the force flag (a JSON Boolean); success carries
// no value; failure carries `Error`, the identifiers of the helpers that
// failed, as {"identifiers": [...]}.

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

#include "FSModule/XPC/XPCRoute.h"

namespace ZKXPC::XPCProtocol::Install {

/// The helpers that failed to install, in the order they were handled.
struct Error final : std::exception {
    Error() = default;
    explicit Error(std::vector<std::string> identifiers) : identifiers(std::move(identifiers)) {}

    std::vector<std::string> identifiers;

    const char* what() const noexcept override { return "Error Domain=ZKXPC.XPCProtocol.Install.Error Code=1 \"(null)\""; }
    friend bool operator==(const Error& lhs, const Error& rhs) { return lhs.identifiers == rhs.identifiers; }
};

/// A JSON object with the single key "identifiers"; other keys are ignored
/// when reading.
inline void to_json(nlohmann::json& json, const Error& error) {
    json = nlohmann::json::object({{"identifiers", error.identifiers}});
}
inline void from_json(const nlohmann::json& json, Error& error) {
    json.at("identifiers").get_to(error.identifiers);
}

inline const XPCRoute<bool, void, Error> route{"install"};

}  // namespace ZKXPC::XPCProtocol::Install
