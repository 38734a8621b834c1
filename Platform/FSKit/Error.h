#pragma once
// The errors the file-system module hands to its host: an error domain and a
// code, as the host reports them to its own callers. Errors of the POSIX
// domain carry an errno value as their code.
//
// Bridging. A reply handler takes any error the module throws and hands the
// host an `Error`, by these rules, tried in this order:
//
// | thrown                                  | domain                          | code            |
// |-----------------------------------------|---------------------------------|-----------------|
// | an `Error` (fs_errorForPOSIXError ...)  | unchanged                       | unchanged       |
// | a `CustomError`                         | its `errorDomain()`             | its `errorCode()` |
// | a `Foundation::POSIXError`              | `posixDomain`                   | its errno value |
// | any other `std::exception`              | its dynamic type's C++ name,    | 1               |
// |                                         | demangled ("ZKChannel::Channel::Error") |         |
// | anything else (not a `std::exception`)  | `unknownDomain`                 | 1               |
//
// Error types of the module whose cases the host should tell apart derive
// from `CustomError` and give each case a code that never changes meaning.
// The host turns the POSIX domain into its code and every other domain into
// an errno of its own choosing (EIO unless it knows better).

#include <exception>
#include <string>
#include <string_view>

namespace FSKit {

class Error final : public std::exception {
public:
    /// The domain of errors whose code is a POSIX error number.
    static constexpr std::string_view posixDomain = "NSPOSIXErrorDomain";
    /// The domain of a thrown value that is not a `std::exception`.
    static constexpr std::string_view unknownDomain = "FSKit.UnknownError";

    Error(std::string_view domain, int code);

    /// The error that reaches the host for `error`, by the rules above.
    /// Precondition: `error` is not null.
    static Error bridging(const std::exception_ptr& error);

    /// The POSIX-domain error of `code` as a failure to pass on as a value,
    /// one per code, shared (Platform/Foundation/SharedFailures.h): `bridging`
    /// reads it, and a shared `Foundation::POSIXError`, without a throw. A
    /// code outside errno's range gets a failure of its own.
    static std::exception_ptr sharedPOSIX(int code);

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

/// An error type that chooses the domain and code it reaches the host with.
/// Derive from it beside `std::exception`.
class CustomError {
public:
    virtual ~CustomError() = default;
    /// The same text for every error of the type, for example "ZKFSModule.FileSystem.Error".
    virtual std::string errorDomain() const = 0;
    /// One code per case of the error, stable across releases.
    virtual int errorCode() const = 0;
};

/// The error of the POSIX domain whose code is `code`, an errno value.
Error fs_errorForPOSIXError(int code);

}  // namespace FSKit
