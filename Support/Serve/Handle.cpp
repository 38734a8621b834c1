/*
 * Walks a directory by entry index on top of getdents64: `peek` refills the buffer once it is used
 * up, `advance` steps through it, and `seek` uses both to count forward from the start.
 */
#include "Support/Serve/Handle.h"

#include <unistd.h>

#include <cerrno>

namespace Serve {

namespace {
constexpr std::size_t kBufferSize = 32 << 10;
}

int DirectoryStream::seek(int fd, std::uint64_t index) {
    if (index == position_) {
        return 0;
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return errno;
    }
    // Entries left in the buffer belong to the old place, so they go along with the end mark. From
    // position 5, a seek to 3 rereads entries 0 to 2; an index past the last entry stops at the
    // end and returns 0.
    position_ = 0;
    begin_ = end_ = 0;
    atEnd_ = false;
    int error = 0;
    while (position_ < index && peek(fd, error) != nullptr) {
        advance();
    }
    return error;
}

const struct dirent64* DirectoryStream::peek(int fd, int& error) {
    error = 0;
    if (begin_ == end_) {
        if (atEnd_) {
            return nullptr;
        }
        buffer_.resize(kBufferSize);
        ssize_t count;
        do {
            count = ::getdents64(fd, buffer_.data(), buffer_.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            error = errno;
            return nullptr;
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(count);
        if (count == 0) {
            atEnd_ = true;
            return nullptr;
        }
    }
    return reinterpret_cast<const struct dirent64*>(buffer_.data() + begin_);
}

void DirectoryStream::advance() {
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + begin_);
    begin_ += entry->d_reclen;
    ++position_;
}

}  // namespace Serve
