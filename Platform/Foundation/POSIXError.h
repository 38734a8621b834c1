#pragma once
// `POSIXError`: a failure of a system call, carrying its errno value and
// nothing else. Thrown by the Foundation layer where the platform throws its
// POSIX-domain error object.

#include <exception>

namespace Foundation {

class POSIXError : public std::exception {
public:
    explicit POSIXError(int code) : code_(code) {}

    /// The errno value.
    int code() const { return code_; }

    /// The system's text for the code.
    const char* what() const noexcept override;

    friend bool operator==(const POSIXError& left, const POSIXError& right) { return left.code_ == right.code_; }

private:
    int code_;
};

}  // namespace Foundation
