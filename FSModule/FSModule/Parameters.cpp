/*
 * Joins the pieces of one code signing requirement on the first call and returns that same string
 * afterwards.
 */
#include "FSModule/FSModule/Parameters.h"

namespace ZKFSModule {

const std::string& Parameters::peerCodeSigningRequirements() {
    static const std::string requirement =
        std::string("anchor apple generic and certificate leaf[subject.OU] = ") + "\"4RWN7XQ2PL\"" +
        " and identifier " + "\"com.orvane.vornex.app\"";
    return requirement;
}

}  // namespace ZKFSModule
