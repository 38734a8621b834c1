#pragma once
// `POSIXError`: a failure of a system call, carrying its errno value and
// nothing else. Thrown by the Foundation layer where the platform throws its
// POSIX-domain error object.

#include <exception>
#include <optional>

namespace Foundation {

class POSIXError : public std::exception {
public:
    explicit POSIXError(int code) : code_(code) {}

    /// The errno value.
    int code() const { return code_; }

    /// The system's text for the code.
    const char* what() const noexcept override;

    friend bool operator==(const POSIXError& left, const POSIXError& right) { return left.code_ == right.code_; }

    /// The process's one failure for `code`, as an exception pointer made on
    /// first use and kept for the process's life (a new one for a code
    /// outside errno's range). A failure that travels as a value, such as
    /// the error of a reply, is made this way, so that whoever needs its
    /// code reads it back with `sharedCode` instead of throwing it again:
    /// an error that is an everyday answer (a name not there, an attribute
    /// missing) then costs no unwinding.
    static std::exception_ptr shared(int code);

    /// The code of `failure` when it is one of `shared`'s, without throwing
    /// it; nothing for any other failure, whose type only a throw can tell.
    static std::optional<int> sharedCode(const std::exception_ptr& failure);

private:
    int code_;
};

}  // namespace Foundation
