#pragma once
// The route protocol's error types. Neither carries text or payload; both are
// compared and hashed by case. Logged as objects they show the way the
// platform bridges an error: their qualified type name as domain and the
// case's position as code, e.g. `Error Domain=ZKXPC.ProtocolError Code=1 "(null)"`.

#include <string_view>

#include "FSModule/Foundation/CaseError.h"

namespace ZKXPC {

/// What a route request or reply lacks.
class ProtocolError final : public ZKFoundation::CaseError<ProtocolError> {
public:
    enum Case {
        /// A reply that is neither a dictionary nor an XPC error (client).
        unexpectedType,
        /// A route needs a "message" part (server) or a reply part (client)
        /// and finds none.
        missingMessagePart,
    };
    static constexpr int caseCount = 2;
    static constexpr std::string_view domain = "ZKXPC.ProtocolError";
    static constexpr std::string_view description = " \"(null)\"";

    ProtocolError(Case value) noexcept : CaseError(value) {}
};

/// An XPC error object received in place of a reply, as the route client
/// reports it.
class ConnectionError final : public ZKFoundation::CaseError<ConnectionError> {
public:
    enum Case {
        interruptedConnection,
        invalidConnection,
        imminentTermination,
        unsatisfiedPeerCodeSigningRequirement,
        unknown,
    };
    static constexpr int caseCount = 5;
    static constexpr std::string_view domain = "ZKXPC.ConnectionError";
    static constexpr std::string_view description = " \"(null)\"";

    ConnectionError(Case value) noexcept : CaseError(value) {}
};

}  // namespace ZKXPC
