#pragma once
// The errors the file-system module hands to its host: an error domain and a
// code, as the host reports them to its own callers. Errors of the POSIX
// domain carry an errno value as their code.

#include <exception>
#include <string>
#include <string_view>

namespace FSKit {

class Error final : public std::exception {
public:
    /// The domain of errors whose code is a POSIX error number.
    static constexpr std::string_view posixDomain = "NSPOSIXErrorDomain";

    Error(std::string_view domain, int code);

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }

    /// "Error Domain=<domain> Code=<code>".
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Error& left, const Error& right) noexcept {
        return left.code_ == right.code_ && left.domain_ == right.domain_;
    }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

/// The error of the POSIX domain whose code is `code`, an errno value.
Error fs_errorForPOSIXError(int code);

}  // namespace FSKit
