/*
 * Drives a file with a seeded random mix of writes, appends, truncations and reads while keeping
 * the expected bytes in a model in memory. run() takes one step at a time, between the optional
 * lock and unlock calls, and stops at the first difference or failed call. A change goes to the
 * file first and to the model only after it succeeded, and reads are compared with the model.
 * Every random choice comes from one generator, so the same seed, settings and starting model
 * repeat the same sequence.
 */
#include "FileExerciser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ServeTests {

namespace {

// How many of the latest operations a failure report lists.
constexpr std::size_t recentKept = 16;

// Reads errno, so it must be called before any other call can change it.
std::string failed(const char* call) {
    return std::string(call) + " failed: " + std::strerror(errno);
}

std::string range(std::size_t offset, std::size_t length) {
    return std::to_string(offset) + "+" + std::to_string(length);
}

}  // namespace

// The generator is seeded from the member because the parameter has been moved from, so settings_
// must be declared before random_. The file is resized to the model but its bytes are not written,
// so an existing file must already match the model. Failed opens are left for run() to report.
FileExerciser::FileExerciser(std::filesystem::path path, Settings settings, std::vector<unsigned char>& model)
    : path_(std::move(path)), settings_(std::move(settings)), model_(model), random_(settings_.seed) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Appends need their own descriptor: on Linux, pwrite on one opened with O_APPEND ignores the
    // offset and writes at the end. This open has no O_CREAT and relies on the one above to make
    // the file.
    appendFd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ >= 0) {
        (void)::ftruncate(fd_, static_cast<off_t>(model_.size()));
    }
}

FileExerciser::~FileExerciser() {
    for (const int fd : {fd_, appendFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Compares through a descriptor of its own and uses no member, so it can check the file under any
// path against a model.
std::optional<std::string> FileExerciser::differenceFrom(const std::filesystem::path& path,
                                                         const std::vector<unsigned char>& model) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path.string() + ": " + failed("open");
    }
    // One byte more than the model, so that a longer file is noticed: with a model of 10 bytes,
    // reading 11 means "more than 10".
    std::vector<unsigned char> bytes(model.size() + 1);
    std::size_t done = 0;
    ssize_t count = 0;
    while (done < bytes.size() && (count = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                                   static_cast<off_t>(done))) > 0) {
        done += static_cast<std::size_t>(count);
    }
    // The message is made before close, which could change errno.
    const std::string readFailure = count < 0 ? failed("pread") : "";
    ::close(fd);
    if (!readFailure.empty()) {
        return path.string() + ": " + readFailure;
    }
    // Lengths come first; otherwise the unread zeros at the buffer's end would be compared as if
    // they were file bytes.
    if (done != model.size()) {
        return path.string() + " holds " +
               (done > model.size() ? "more than " + std::to_string(model.size()) : std::to_string(done)) +
               " bytes, the model " + std::to_string(model.size());
    }
    const auto [mine, theirs] = std::mismatch(model.begin(), model.end(), bytes.begin());
    if (mine != model.end()) {
        return path.string() + ": byte " + std::to_string(mine - model.begin()) + " is " + std::to_string(*theirs) +
               ", the model has " + std::to_string(*mine);
    }
    return std::nullopt;
}

std::uint64_t FileExerciser::seedFromEnvironment(std::uint64_t fallback) {
    const char* text = std::getenv("VORNEX_EXERCISER_SEED");
    // An empty variable counts as unset. Base 0 takes the base from the prefix: "16", "0x10" and
    // "020" all give 16.
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

std::size_t FileExerciser::operationsFromEnvironment(std::size_t fallback) {
    const char* text = std::getenv("VORNEX_EXERCISER_OPERATIONS");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// The count of finished operations grows across calls and leaves out the failing one, so "after 7
// operations" means that the eighth failed.
std::optional<std::string> FileExerciser::run(std::size_t count) {
    if (fd_ < 0 || appendFd_ < 0) {
        return report(failed("open"));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (settings_.lock) {
            if (auto error = settings_.lock(fd_)) {
                return report(*error);
            }
        }
        bool changed = false;
        auto error = step(changed);
        // Done while the lock is still held. Reads skip it, as they check the size by how much
        // they return.
        if (!error && changed) {
            error = checkSize();
        }
        if (settings_.unlock) {
            // Unlocks after a failed step too, but an unlock error never replaces the step's
            // earlier one.
            if (auto unlocked = settings_.unlock(fd_); unlocked && !error) {
                error = unlocked;
            }
        }
        if (error) {
            return report(*error);
        }
        ++done_;
    }
    return std::nullopt;
}

std::optional<std::string> FileExerciser::verifyWhole() {
    // Asks for one byte past the model's end, so a file that is too long fails the count check in
    // read().
    if (auto error = read(0, model_.size() + 1, true)) {
        return report(*error);
    }
    return std::nullopt;
}

// Out of 100 draws about 30 write anywhere, 10 write past the end, 12 append, 8 truncate and 40
// read. The model must never exceed maximumSize, and maximumSize must be at least writeLength()'s
// largest result, 1348576, or the unsigned subtractions here would wrap. An added or reordered
// draw changes the sequence for every seed.
std::optional<std::string> FileExerciser::step(bool& changed) {
    const std::size_t size = model_.size();
    const std::size_t maximum = settings_.maximumSize;
    const unsigned choice = static_cast<unsigned>(random_() % 100);
    changed = true;
    if (choice < 30) {
        // A write anywhere in the file's range: inside, across its end, or
        // beyond it (leaving a hole).
        const std::size_t length = writeLength();
        const std::size_t offset = random_() % (maximum - length + 1);
        return write(offset, length, false);
    }
    if (choice < 40) {
        // A hole: a small write some way past the end.
        const std::size_t length = 1 + random_() % 4096;
        // With no room left, the file is cut to a random size from 0 to its present one, which
        // makes room for later growth.
        if (size + length >= maximum) {
            return truncate(random_() % (size + 1));
        }
        // The gap stays below 8 MiB and within the limit. With a maximum of 2000000, a size of
        // 1999000 and a length of 500, it is 0 to 500, so the write ends at 2000000 at most.
        const std::size_t gap = random_() % std::min<std::size_t>(maximum - size - length + 1, std::size_t{8} << 20);
        return write(size + gap, length, false);
    }
    if (choice < 52) {
        const std::size_t length = writeLength();
        if (size + length > maximum) {
            return truncate(random_() % (size + 1));
        }
        return write(size, length, true);
    }
    if (choice < 60) {
        // Cut short or extended (with zeros), within the limit.
        return truncate(random_() % 2 == 0 ? random_() % (size + 1) : size + random_() % (maximum - size + 1));
    }
    // A read that may run past the end; every tenth one from the file
    // system rather than the page cache. A short read at the end checks the
    // size.
    changed = false;
    const std::size_t length = writeLength();
    // The added 4096 keeps the divisor above zero for an empty file and lets some reads start past
    // the end.
    const std::size_t offset = random_() % (size + 4096);
    return read(offset, length, random_() % 10 == 0);
}

std::size_t FileExerciser::writeLength() {
    // Mostly small, some of many pages, a few larger than the module's 1 MiB
    // request so that they are cut into several.
    const unsigned kind = static_cast<unsigned>(random_() % 100);
    // About 68 in 100 lengths are at most 4096, 30 at most 65536 and 2 at most 1348576. Adding 1
    // below rules out a length of 0.
    const std::size_t limit = kind < 68 ? 4096 : kind < 98 ? 65536 : (std::size_t{1} << 20) + 300000;
    return 1 + random_() % limit;
}

// For an append the kernel picks the place, so the offset serves only the model and must be its
// size.
std::optional<std::string> FileExerciser::write(std::size_t offset, std::size_t length, bool append) {
    note(std::string(append ? "append " : "write ") + range(offset, length));
    buffer_.resize(length);
    // Fills eight bytes per draw; a length of 13 takes two draws and uses 5 bytes of the second.
    for (std::size_t i = 0; i < length; i += 8) {
        const std::uint64_t word = random_();
        std::memcpy(buffer_.data() + i, &word, std::min<std::size_t>(8, length - i));
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written =
            append ? ::write(appendFd_, buffer_.data() + done, length - done)
                   : ::pwrite(fd_, buffer_.data() + done, length - done, static_cast<off_t>(offset + done));
        // Zero counts as a failure, since retrying it could loop forever.
        if (written <= 0) {
            return written < 0 ? failed(append ? "write" : "pwrite") : "wrote nothing";
        }
        done += static_cast<std::size_t>(written);
    }
    // Zeros fill the gap a hole leaves: a model of 100 bytes and a write of 10 at 150 give 160
    // bytes, with 100 to 149 zero.
    if (model_.size() < offset + length) {
        model_.resize(offset + length, 0);
    }
    std::copy(buffer_.begin(), buffer_.end(), model_.begin() + static_cast<std::ptrdiff_t>(offset));
    return std::nullopt;
}

std::optional<std::string> FileExerciser::read(std::size_t offset, std::size_t length, bool uncached) {
    note(std::string(uncached ? "uncached read " : "read ") + range(offset, length));
    // Offset and length 0 mean the whole file. This is advice to the kernel, and pages not yet
    // written back may stay cached.
    if (uncached && ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        return failed("posix_fadvise");
    }
    buffer_.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count = ::pread(fd_, buffer_.data() + done, length - done, static_cast<off_t>(offset + done));
        if (count < 0) {
            return failed("pread");
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // With 100 bytes in the model, 20 asked for at 90 must give 10, and at 120 none.
    const std::size_t expected = offset < model_.size() ? std::min(length, model_.size() - offset) : 0;
    if (done != expected) {
        return "read " + std::to_string(done) + " bytes, the model has " + std::to_string(expected);
    }
    // The offset may lie past the end, so it is clamped to keep the iterator valid; nothing is
    // compared then.
    const auto first = model_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, model_.size()));
    const auto [mine, theirs] = std::mismatch(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done), first);
    if (mine != buffer_.begin() + static_cast<std::ptrdiff_t>(done)) {
        const std::size_t at = offset + static_cast<std::size_t>(mine - buffer_.begin());
        return "byte " + std::to_string(at) + " reads " + std::to_string(*mine) + ", the model has " +
               std::to_string(*theirs);
    }
    return std::nullopt;
}

std::optional<std::string> FileExerciser::truncate(std::size_t size) {
    note("truncate " + std::to_string(size));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return failed("ftruncate");
    }
    // Growth adds zeros, so bytes cut off earlier must not reappear when the file is extended
    // again.
    model_.resize(size, 0);
    return std::nullopt;
}

std::optional<std::string> FileExerciser::checkSize() {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return failed("fstat");
    }
    if (static_cast<std::size_t>(status.st_size) != model_.size()) {
        return "the size is " + std::to_string(status.st_size) + ", the model's " + std::to_string(model_.size());
    }
    return std::nullopt;
}

// Called before the operation is tried, so the last entry in a report is the one that failed.
void FileExerciser::note(std::string operation) {
    if (recent_.size() == recentKept) {
        recent_.pop_front();
    }
    recent_.push_back(std::move(operation));
}

std::string FileExerciser::report(const std::string& what) const {
    std::string text = path_.string() + ", seed " + std::to_string(settings_.seed) + " (VORNEX_EXERCISER_SEED), after " +
                       std::to_string(done_) + " operations: " + what + "\nlast operations, latest last:";
    for (const auto& operation : recent_) {
        text += "\n  " + operation;
    }
    return text;
}

}  // namespace ServeTests
