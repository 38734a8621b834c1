#pragma once
// `FileHandle` and `Pipe`: owners of open descriptors, shared by reference as
// the platform shares them (a process object and its caller hold the same
// handle).
//
// Every descriptor the layer opens is close-on-exec, so a child started by
// any thread inherits only what it is given on purpose.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/URL.h"

namespace Foundation {

/// Bytes, as the platform's data type holds them.
using Data = std::vector<std::uint8_t>;

class FileHandle : public std::enable_shared_from_this<FileHandle> {
public:
    /// Takes ownership of `fileDescriptor`; it is closed with the handle.
    /// Handles live in a std::shared_ptr (`readToEndInBackground` needs one).
    explicit FileHandle(int fileDescriptor) : fd_(fileDescriptor) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    /// A handle for writing to the file at `url` (which must exist). Throws
    /// `POSIXError` when it cannot be opened.
    static std::shared_ptr<FileHandle> forWritingTo(const URL& url);

    /// The descriptor, or -1 once closed.
    int fileDescriptor() const { return fd_.load(std::memory_order_acquire); }

    /// Reads until the end of the file. Nothing when there was no data at all;
    /// throws `POSIXError` when a read fails. Blocks the calling thread.
    std::optional<Data> readToEnd();

    /// Does what `readToEnd` does on a thread of its own and hands the outcome
    /// to `completion` there: the data (or nothing), or the read error. The
    /// handle stays alive until `completion` has returned. Throws
    /// `POSIXError` when no thread can be started (then `completion` never runs).
    using ReadCompletion = std::function<void(std::optional<Data> data, std::exception_ptr error)>;
    void readToEndInBackground(ReadCompletion completion);

    /// Closes the descriptor; later calls do nothing. Must not race with a
    /// read on the same handle.
    void close();

private:
    std::atomic<int> fd_;
};

/// A one-way channel: what is written to `fileHandleForWriting()` is read from
/// `fileHandleForReading()`.
class Pipe {
public:
    /// A new pipe; throws `POSIXError` when it cannot be made.
    static std::shared_ptr<Pipe> create();

    const std::shared_ptr<FileHandle>& fileHandleForReading() const { return reading_; }
    const std::shared_ptr<FileHandle>& fileHandleForWriting() const { return writing_; }

private:
    Pipe(std::shared_ptr<FileHandle> reading, std::shared_ptr<FileHandle> writing)
        : reading_(std::move(reading)), writing_(std::move(writing)) {}

    std::shared_ptr<FileHandle> reading_;
    std::shared_ptr<FileHandle> writing_;
};

}  // namespace Foundation
