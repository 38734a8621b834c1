/*
 * Splits and joins paths purely as text, without consulting the file system.
 */
#include "Platform/Foundation/URL.h"

namespace Foundation {

std::string URL::lastPathComponent() const {
    std::string_view path = path_;
    // Stops at one character, so "//" shrinks to "/" rather than to nothing.
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

URL URL::appendingPathComponent(std::string_view component) const {
    std::string path = path_;
    // An empty path gets no slash, which would turn a relative component into an absolute path.
    if (!path.empty() && !path.ends_with('/')) {
        path += '/';
    }
    path += component;
    return URL(std::move(path));
}

}  // namespace Foundation
