#pragma once
// An open file or directory of the peer: the descriptor behind a FUSE file
// handle, and for a directory its listing position.
//
// Listing offsets are entry indexes: entry i of the directory carries the
// offset i + 1, the offset from which the next listing goes on. Reading on
// from where the last listing stopped costs nothing more; any other offset
// reads the directory again from its start and skips that many entries, so
// an offset means the same whatever cookies the host file system uses.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/Base/UniqueFd.h"

namespace Serve {

class DirectoryStream {
public:
    /// Moves to entry `index` of the directory open on `fd`; 0 or an errno.
    int seek(int fd, std::uint64_t index);
    /// The entry at the position, or nullptr at the end of the directory
    /// (`error` set when reading failed). It stays valid until `advance`.
    const struct dirent64* peek(int fd, int& error);
    /// Steps past the entry `peek` returned.
    void advance();
    /// The index of the entry at the position.
    std::uint64_t position() const { return position_; }

private:
    std::uint64_t position_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

struct Handle {
    Base::UniqueFd fd;
    bool directory;
    bool writable;

    std::mutex listing;  // guards `stream`: listings of one handle run one at a time
    DirectoryStream stream;
};

}  // namespace Serve
