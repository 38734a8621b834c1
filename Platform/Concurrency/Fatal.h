#pragma once
// The process-ending stop for broken invariants: prints "Fatal error", the
// message (possibly empty) and the source location, then aborts.

#include <source_location>
#include <string_view>

namespace Concurrency {

/// Prints "<file>:<line>: Fatal error: <message>" on standard error and aborts.
/// `file` is shown relative to the project's source tree.
[[noreturn]] void fatalError(std::string_view message = {},
                             std::source_location location = std::source_location::current());

/// Like `fatalError` for a failed precondition (no message text of its own).
inline void precondition(bool condition, std::string_view message = {},
                         std::source_location location = std::source_location::current()) {
    if (!condition) [[unlikely]] {
        fatalError(message, location);
    }
}

}  // namespace Concurrency
