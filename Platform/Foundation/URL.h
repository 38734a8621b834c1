#pragma once
// `URL`: the file URLs the Parts pass around (image files, device nodes).
//
// Only file URLs exist here, so a URL is its path. `fileURLWithPath` keeps the
// path exactly as given (a "%" stays a "%"; callers that want escapes removed
// use `removingPercentEncoding`), and `path()` gives it back.

#include <string>
#include <string_view>

namespace Foundation {

class URL {
public:
    /// The file URL of `path`.
    static URL fileURLWithPath(std::string path) { return URL(std::move(path)); }

    /// The path of the file the URL names.
    const std::string& path() const { return path_; }

    /// The last component of the path, ignoring trailing slashes: "disk4" for
    /// "/dev/disk4"; "/" for "/", empty for an empty path.
    std::string lastPathComponent() const;

    /// This URL with `component` appended as one more path component.
    URL appendingPathComponent(std::string_view component) const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    explicit URL(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

}  // namespace Foundation
