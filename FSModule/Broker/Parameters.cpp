/*
 * Builds the requirement text that main hands to the server for its peers.
 */
#include "FSModule/Broker/Parameters.h"

namespace ZKBroker {

const std::string& Parameters::peerCodeSigningRequirements() {
    // The inner parentheses bind all three identifiers to the anchor and team checks.
    static const std::string requirement =
        R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and )"
        R"((identifier "com.orvane.vornex.app.xpcservice.installer" or identifier "com.orvane.vornex.app" or )"
        R"(identifier "com.orvane.vornex.app.fsmodule.vornex"))";
    return requirement;
}

}  // namespace ZKBroker
