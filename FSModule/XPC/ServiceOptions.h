#pragma once
// The command-line options a service program accepts so that tests can run it
// outside the system. The service manager starts programs without arguments.
//   --service-directory DIR   listen in DIR instead of the system's directory
//   --trust-owner             (only with --service-directory, where allowed)
//                             count programs of the invoking user as anchored
// plus value options of the program's own.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace ZKXPC {

struct ServiceOption {
    std::string_view name;                  // for example "--temporary-directory"
    std::function<void(const char*)> apply;  // receives the option's value
};

/// Applies the options in `argv`; false (nothing further applied) on an
/// unknown option, a missing value, or a misplaced `--trust-owner`.
bool applyServiceOptions(int argc, char** argv, std::initializer_list<ServiceOption> ownOptions = {},
                         bool allowTrustOwner = true);

/// A whole number of milliseconds from 1 up to `most` (the value of a
/// duration option); nothing otherwise.
std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text, std::chrono::milliseconds most);

}  // namespace ZKXPC
