#pragma once
// The one error type of the disk-image tool: every failure ends the command
// with its message on standard error and a non-zero exit status.

#include <stdexcept>
#include <string>

namespace DiskImageTool {

/// A command failed; `what()` is the line printed on standard error.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Throws a `Failure` whose message is `what` followed by the text of `error`
/// (an errno value).
[[noreturn]] void failWithErrno(const std::string& what, int error);

}  // namespace DiskImageTool
