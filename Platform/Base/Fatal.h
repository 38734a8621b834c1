#pragma once
// The process-ending stop for broken invariants: prints "Fatal error", the
// message (possibly empty) and the source location, then aborts.

#include <source_location>
#include <string_view>

namespace Base {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzz flavour) has no std::source_location;
// the compiler's builtins give the two facts a fatal stop prints.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation{file, line};
    }
    constexpr const char* file_name() const noexcept { return file; }
    constexpr unsigned line() const noexcept { return lineNumber; }

    const char* file;
    unsigned lineNumber;
};
#endif

/// Prints "<file>:<line>: Fatal error: <message>" on standard error and aborts.
/// `file` is shown relative to the project's source tree.
[[noreturn]] void fatalError(std::string_view message = {},
                             SourceLocation location = SourceLocation::current());

/// Like `fatalError` for a failed precondition (no message text of its own).
inline void precondition(bool condition, std::string_view message = {},
                         SourceLocation location = SourceLocation::current()) {
    if (!condition) [[unlikely]] {
        fatalError(message, location);
    }
}

}  // namespace Base
