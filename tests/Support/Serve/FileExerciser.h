#pragma once
// A file-system exerciser: random writes, reads, truncations, appends and
// holes on one file, against a model of the file's bytes in memory. Every
// read, and the size after every operation, is compared with the model; the
// first difference ends the run with a report that names the seed, the
// operation and the operations before it, so that the run can be made again
// (the same seed gives the same operations).
//
// Reads through a mount may be answered from the kernel's page cache; the
// exerciser drops the cached pages of a range now and then before it reads
// (posix_fadvise), so reads also travel the whole road.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ServeTests {

class FileExerciser {
public:
    struct Settings {
        std::uint64_t seed = 1;
        /// The file never grows beyond this.
        std::size_t maximumSize = std::size_t{64} << 20;
        /// Called with the exerciser's descriptor before and after each
        /// operation, for exercisers that share one file and its model under
        /// a whole-file lock; a report when taking or giving it up failed.
        std::function<std::optional<std::string>(int fd)> lock;
        std::function<std::optional<std::string>(int fd)> unlock;
    };

    /// Exercises the file at `path` (created, and cut to the model's size),
    /// whose model is `model` (shared by the exercisers of one file).
    FileExerciser(std::filesystem::path path, Settings settings, std::vector<unsigned char>& model);
    FileExerciser(const FileExerciser&) = delete;
    FileExerciser& operator=(const FileExerciser&) = delete;
    ~FileExerciser();

    /// Runs `count` operations; the report of the first difference or
    /// failure, or nothing when the file always matched its model.
    std::optional<std::string> run(std::size_t count);

    /// Reads the whole file (its cached pages dropped first) and compares it
    /// with the model; the report of a difference, or nothing.
    std::optional<std::string> verifyWhole();

    /// Where the bytes of the file at `path` first differ from `model`, read
    /// by plain calls (for the copy that landed in a served directory), or
    /// nothing when they are the same.
    static std::optional<std::string> differenceFrom(const std::filesystem::path& path,
                                                     const std::vector<unsigned char>& model);

    /// The seed to use: VORNEX_EXERCISER_SEED when set, else `fallback`.
    static std::uint64_t seedFromEnvironment(std::uint64_t fallback);
    /// The number of operations to run: VORNEX_EXERCISER_OPERATIONS when
    /// set, else `fallback`.
    static std::size_t operationsFromEnvironment(std::size_t fallback);

private:
    /// One operation; `changed` tells whether it may have changed the file.
    std::optional<std::string> step(bool& changed);
    std::optional<std::string> write(std::size_t offset, std::size_t length, bool append);
    std::optional<std::string> read(std::size_t offset, std::size_t length, bool uncached);
    std::optional<std::string> truncate(std::size_t size);
    std::optional<std::string> checkSize();
    std::string report(const std::string& what) const;
    std::size_t writeLength();
    void note(std::string operation);

    std::filesystem::path path_;
    Settings settings_;
    std::vector<unsigned char>& model_;
    std::mt19937_64 random_;
    int fd_ = -1;
    int appendFd_ = -1;
    std::size_t done_ = 0;
    std::deque<std::string> recent_;
    std::vector<unsigned char> buffer_;
};

}  // namespace ServeTests
