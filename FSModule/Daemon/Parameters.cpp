/*
 * Builds the requirement string for peers, whose parentheses make the team condition apply to all
 * three program identifiers rather than just the first.
 */
#include "FSModule/Daemon/Parameters.h"

namespace ZKDaemon::Parameters {

const std::string& peerCodeSigningRequirements() {
    static const std::string requirements =
        R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and )"
        R"((identifier "com.orvane.vornex.app.xpcservice.installer" or identifier "com.orvane.vornex.app" or )"
        R"(identifier "com.orvane.vornex.app.fsmodule.vornex"))";
    return requirements;
}

}  // namespace ZKDaemon::Parameters
