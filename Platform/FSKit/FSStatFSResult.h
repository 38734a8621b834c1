#pragma once
// `FSStatFSResult`: a volume's statistics, as its host reports them to
// statfs(2) callers. A value: a volume replaces its record whole.

#include <cstdint>
#include <string>
#include <utility>

namespace FSKit {

struct FSStatFSResult {
    explicit FSStatFSResult(std::string fileSystemTypeName) : fileSystemTypeName(std::move(fileSystemTypeName)) {}

    /// The file system's type, "vornex" for example.
    std::string fileSystemTypeName;
    std::int64_t fileSystemSubType = 0;
    /// The unit of the block counts, in bytes.
    std::int64_t blockSize = 0;
    /// The best transfer size, in bytes.
    std::int64_t ioSize = 0;
    std::uint64_t totalBlocks = 0;
    /// Free blocks that unprivileged users may take.
    std::uint64_t availableBlocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t freeFiles = 0;

    friend bool operator==(const FSStatFSResult&, const FSStatFSResult&) = default;
};

}  // namespace FSKit
