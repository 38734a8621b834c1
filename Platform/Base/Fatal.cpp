/*
 * Ends the process on a broken invariant: the source path is cut to its project-relative form, one
 * line goes to standard error, and abort follows.
 */
#include "Platform/Base/Fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Base {

namespace {

std::string_view projectRelative(std::string_view path) {
    constexpr std::string_view root = VORNEX_SOURCE_DIR "/";
    if (path.starts_with(root)) {
        path.remove_prefix(root.size());
    }
    return path;
}

}  // namespace

void fatalError(std::string_view message, SourceLocation location) {
    const auto file = projectRelative(location.file_name());
    // A string_view need not end in a null, so each is printed with an explicit length.
    std::fprintf(stderr, "%.*s:%u: Fatal error%s%.*s\n", static_cast<int>(file.size()), file.data(),
                 static_cast<unsigned>(location.line()), message.empty() ? "" : ": ",
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace Base
