/*
 * Opens, reads and closes descriptors, reporting failed opens, reads and pipe calls as POSIXError.
 * The atomic descriptor ties the methods together: close swaps in -1, and a later read fails with
 * EBADF. Background reads run the blocking read on a detached thread.
 */
#include "Platform/Foundation/FileHandle.h"

#include "Platform/Foundation/POSIXError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace Foundation {

FileHandle::~FileHandle() { close(); }

std::shared_ptr<FileHandle> FileHandle::forWritingTo(const URL& url) {
    const int fd = ::open(url.path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw POSIXError(errno);
    }
    return std::make_shared<FileHandle>(fd);
}

std::optional<Data> FileHandle::readToEnd() {
    const int fd = fileDescriptor();
    if (fd < 0) {
        throw POSIXError(EBADF);
    }
    Data data;
    constexpr std::size_t chunk = 64 * 1024;
    for (;;) {
        const std::size_t used = data.size();
        // Room for a whole chunk is added, then cut back to what arrived: 100 bytes held and 50
        // read gives 65636, then 150.
        data.resize(used + chunk);
        const ssize_t count = ::read(fd, data.data() + used, chunk);
        if (count < 0 && errno == EINTR) {
            // Drops the unfilled chunk, or the retry would keep its zeros as data.
            data.resize(used);
            continue;
        }
        if (count < 0) {
            throw POSIXError(errno);
        }
        data.resize(used + static_cast<std::size_t>(count));
        if (count == 0) {
            break;
        }
    }
    if (data.empty()) {
        return std::nullopt;
    }
    return data;
}

void FileHandle::readToEndInBackground(ReadCompletion completion) {
    try {
        // The thread owns a reference, so the handle outlives the read.
        std::thread([handle = shared_from_this(), completion = std::move(completion)]() mutable {
            std::optional<Data> data;
            std::exception_ptr error;
            try {
                data = handle->readToEnd();
            } catch (...) {
                // An exception leaving the thread's function would end the process, so it travels
                // as a value.
                error = std::current_exception();
            }
            completion(std::move(data), error);
        }).detach();
    } catch (const std::system_error& failure) {
        throw POSIXError(failure.code().value());
    }
}

void FileHandle::close() {
    // The exchange hands the descriptor to one caller, so the destructor after an explicit close
    // finds -1 and does nothing.
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        // Linux frees the descriptor even when close reports an error, so
        // there is nothing to retry.
        ::close(fd);
    }
}

std::shared_ptr<Pipe> Pipe::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw POSIXError(errno);
    }
    // The private constructor rules out make_shared; fds[0] is the reading end.
    return std::shared_ptr<Pipe>(
        new Pipe(std::make_shared<FileHandle>(fds[0]), std::make_shared<FileHandle>(fds[1])));
}

}  // namespace Foundation
