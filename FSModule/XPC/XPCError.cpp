/*
 * Maps the error cases of the route protocol to fixed texts. The code in a text is the case's
 * position in its enum, so reordering or inserting cases means renumbering here;
 * `missingMessagePart`, second in its enum, shows Code=1.
 */
#include "FSModule/XPC/XPCError.h"

namespace ZKXPC {

const char* ProtocolError::what() const noexcept {
    switch (case_) {
        case unexpectedType: return "Error Domain=ZKXPC.ProtocolError Code=0 \"(null)\"";
        case missingMessagePart: return "Error Domain=ZKXPC.ProtocolError Code=1 \"(null)\"";
    }
    // Reached only by a value outside the enum, since every case returns above.
    return "ZKXPC.ProtocolError";
}

const char* ConnectionError::what() const noexcept {
    switch (case_) {
        case interruptedConnection: return "Error Domain=ZKXPC.ConnectionError Code=0 \"(null)\"";
        case invalidConnection: return "Error Domain=ZKXPC.ConnectionError Code=1 \"(null)\"";
        case imminentTermination: return "Error Domain=ZKXPC.ConnectionError Code=2 \"(null)\"";
        case unsatisfiedPeerCodeSigningRequirement: return "Error Domain=ZKXPC.ConnectionError Code=3 \"(null)\"";
        case unknown: return "Error Domain=ZKXPC.ConnectionError Code=4 \"(null)\"";
    }
    return "ZKXPC.ConnectionError";
}

}  // namespace ZKXPC
