#pragma once
// The route protocol's error types. Neither carries text or payload; both are
// compared and hashed by case. Logged as objects they show the way the
// platform bridges an error: their qualified type name as domain and the
// case's position as code, e.g. `Error Domain=ZKXPC.ProtocolError Code=1 "(null)"`.

#include <cstddef>
#include <exception>
#include <functional>

namespace ZKXPC {

/// What a route request or reply lacks.
class ProtocolError final : public std::exception {
public:
    enum Case {
        /// A reply that is neither a dictionary nor an XPC error (client).
        unexpectedType,
        /// A route needs a "message" part (server) or a reply part (client)
        /// and finds none.
        missingMessagePart,
    };

    ProtocolError(Case value) noexcept : case_(value) {}
    Case value() const noexcept { return case_; }
    const char* what() const noexcept override;
    friend bool operator==(const ProtocolError& lhs, const ProtocolError& rhs) noexcept {
        return lhs.case_ == rhs.case_;
    }

private:
    Case case_;
};

/// An XPC error object received in place of a reply, as the route client
/// reports it.
class ConnectionError final : public std::exception {
public:
    enum Case {
        interruptedConnection,
        invalidConnection,
        imminentTermination,
        unsatisfiedPeerCodeSigningRequirement,
        unknown,
    };

    ConnectionError(Case value) noexcept : case_(value) {}
    Case value() const noexcept { return case_; }
    const char* what() const noexcept override;
    friend bool operator==(const ConnectionError& lhs, const ConnectionError& rhs) noexcept {
        return lhs.case_ == rhs.case_;
    }

private:
    Case case_;
};

}  // namespace ZKXPC

template <>
struct std::hash<ZKXPC::ProtocolError> {
    std::size_t operator()(const ZKXPC::ProtocolError& error) const noexcept {
        return std::hash<int>()(error.value());
    }
};

template <>
struct std::hash<ZKXPC::ConnectionError> {
    std::size_t operator()(const ZKXPC::ConnectionError& error) const noexcept {
        return std::hash<int>()(error.value());
    }
};
