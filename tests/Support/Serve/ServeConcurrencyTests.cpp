// Namespace and data operations from sixteen threads at once in directories
// they share, through the whole road, for a bounded time: creating, writing,
// reading, renaming across directories, linking, unlinking and listing.
//
// The threads pick names at random from a small set, so that they meet on
// directories and names all the time. Each thread holds the test's own lock
// of every name its call touches while the call runs and while it records
// the effect, so the model of the tree (which name holds which file, and
// each file's bytes) follows the order in which the calls took effect; what
// is never serialised is everything below the names: the directories, the
// kernel, the host, the module and vornex-serve. A call may fail only with
// ENOENT or EEXIST, and only where the model says so; listings never fail.
// One exception, the kernel's own: it keeps a file's link count itself,
// taking one off when it removes a name, and an attribute reply that already
// carries that removal can reach it first (a stat or a lookup of another name
// of the file at the same moment), so its count can fall to 0 while a name is
// left. It then refuses link(2) with ENOENT without asking the file system.
// Such a refusal is taken only when the kernel's count read from the source
// name's descriptor is 0, and the link must then succeed once the kernel has
// fetched the file's attributes again.
// At the end the tree through the mount and in the source equals the model.
// A run that has not ended by its deadline is a deadlock: the mount is then
// aborted so that the test can report it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "DirectoryOperations.h"
#include "ServedMount.h"

namespace ServeTests {
namespace {

constexpr std::size_t directories = 4;
constexpr std::size_t namesPerDirectory = 8;
constexpr std::size_t places = directories * namesPerDirectory;
constexpr std::size_t threads = 16;

/// How long the threads run: VORNEX_CONCURRENCY_SECONDS, else 5 seconds.
std::chrono::milliseconds runTime() {
    const char* text = std::getenv("VORNEX_CONCURRENCY_SECONDS");
    return std::chrono::milliseconds(text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) * 1000 : 5000);
}

std::string directoryName(std::size_t directory) {
    return "d" + std::to_string(directory);
}

/// A place is one name in one directory: "d2/n5".
fs::path placePath(std::size_t place) {
    return fs::path(directoryName(place / namesPerDirectory)) / ("n" + std::to_string(place % namesPerDirectory));
}

/// Which file each place holds (0: none) and each file's bytes.
struct Tree {
    std::array<std::uint64_t, places> fileAt{};
    std::map<std::uint64_t, std::string> bytes;
    std::uint64_t nextFile = 1;

    std::size_t links(std::uint64_t file) const { return std::count(fileAt.begin(), fileAt.end(), file); }
    void forgetIfUnlinked(std::uint64_t file) {
        if (file != 0 && links(file) == 0) {
            bytes.erase(file);
        }
    }
};

class ConcurrentRun {
public:
    ConcurrentRun(fs::path root, std::chrono::steady_clock::time_point end) : root_(std::move(root)), end_(end) {}

    void thread(std::uint32_t seed) {
        std::mt19937 random(seed);
        while (std::chrono::steady_clock::now() < end_) {
            const std::size_t first = random() % places;
            // The second place of a rename or link is in another directory.
            const std::size_t second =
                (first + namesPerDirectory * (1 + random() % (directories - 1)) + random() % namesPerDirectory) %
                places;
            switch (random() % 8) {
                case 0: create(first, random); break;
                case 1: write(first, random); break;
                case 2: readBack(first); break;
                case 3:
                case 4: rename(first, second); break;
                case 5: link(first, second); break;
                case 6: unlink(first); break;
                default: list(random() % directories); break;
            }
            ++operations_;
        }
    }

    std::vector<std::string> failures() {
        std::lock_guard lock(tree_);
        return failures_;
    }
    Tree tree() {
        std::lock_guard lock(tree_);
        return model_;
    }
    std::size_t operations() const { return operations_; }
    const std::array<std::size_t, 2>& errors() const { return expectedErrors_; }
    std::size_t kernelRefusals() const { return kernelRefusals_; }

private:
    /// Holds the test's locks of one or two places, in ascending order.
    struct Held {
        Held(ConcurrentRun& run, std::size_t a, std::size_t b) {
            if (a > b) {
                std::swap(a, b);
            }
            first = std::unique_lock(run.places_[a]);
            if (b != a) {
                second = std::unique_lock(run.places_[b]);
            }
        }
        std::unique_lock<std::mutex> first, second;
    };

    /// Checks the call's outcome (`result` < 0 with errno set on failure)
    /// against the one the model gives (0, ENOENT or EEXIST); true when the
    /// call succeeded.
    bool outcome(const std::string& call, int result, int expected) {
        const int error = result < 0 ? errno : 0;
        std::lock_guard lock(tree_);
        if (error != expected) {
            failures_.push_back(call + " gave " + (error == 0 ? "success" : strerrorname_np(error)) + ", expected " +
                                (expected == 0 ? "success" : strerrorname_np(expected)));
        } else if (expected != 0) {
            ++expectedErrors_[expected == ENOENT ? 0 : 1];
        }
        return error == 0;
    }

    std::uint64_t fileAt(std::size_t place) {
        std::lock_guard lock(tree_);
        return model_.fileAt[place];
    }

    std::string content(std::mt19937& random) {
        // Sizes across page and request boundaries, bytes that differ.
        const std::size_t size = random() % 3 == 0 ? random() % 300000 : random() % 9000;
        std::string bytes(size, '\0');
        const char base = static_cast<char>(random());
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(base + static_cast<char>(i * 7 + i / 251));
        }
        return bytes;
    }

    void create(std::size_t place, std::mt19937& random) {
        Held held(*this, place, place);
        const std::string bytes = content(random);
        const fs::path path = root_ / placePath(place);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (!outcome("create " + placePath(place).string(), fd, fileAt(place) != 0 ? EEXIST : 0)) {
            return;
        }
        const std::string written = writeAll(fd, bytes);
        std::lock_guard lock(tree_);
        const std::uint64_t file = model_.nextFile++;
        model_.fileAt[place] = file;
        model_.bytes[file] = bytes;
        if (!written.empty()) {
            failures_.push_back("create " + placePath(place).string() + ": " + written);
        }
    }

    void write(std::size_t place, std::mt19937& random) {
        Held held(*this, place, place);
        const std::uint64_t file = fileAt(place);
        // Other names of the same file may be written at the same time
        // under their own locks; the file's own lock orders those writes.
        std::unique_lock<std::mutex> fileLock;
        if (file != 0) {
            fileLock = std::unique_lock(fileLockOf(file));
        }
        const std::string bytes = content(random);
        const fs::path path = root_ / placePath(place);
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (!outcome("write " + placePath(place).string(), fd, file == 0 ? ENOENT : 0)) {
            return;
        }
        const std::string written = writeAll(fd, bytes);
        std::lock_guard lock(tree_);
        model_.bytes[file] = bytes;
        if (!written.empty()) {
            failures_.push_back("write " + placePath(place).string() + ": " + written);
        }
    }

    void readBack(std::size_t place) {
        Held held(*this, place, place);
        const std::uint64_t file = fileAt(place);
        std::unique_lock<std::mutex> fileLock;
        if (file != 0) {
            fileLock = std::unique_lock(fileLockOf(file));
        }
        const fs::path path = root_ / placePath(place);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (!outcome("read " + placePath(place).string(), fd, file == 0 ? ENOENT : 0)) {
            return;
        }
        ::close(fd);
        const std::string bytes = readFile(path);
        std::lock_guard lock(tree_);
        if (bytes != model_.bytes[file]) {
            failures_.push_back("read " + placePath(place).string() + ": " + fingerprint(bytes) + ", the model has " +
                                fingerprint(model_.bytes[file]));
        }
    }

    void rename(std::size_t from, std::size_t to) {
        Held held(*this, from, to);
        const std::uint64_t moved = fileAt(from), replaced = fileAt(to);
        const int result = ::rename((root_ / placePath(from)).c_str(), (root_ / placePath(to)).c_str());
        if (!outcome("rename " + placePath(from).string() + " " + placePath(to).string(), result,
                     moved == 0 ? ENOENT : 0)) {
            return;
        }
        std::lock_guard lock(tree_);
        if (moved == replaced) {
            return;  // two names of one file: rename(2) leaves both
        }
        model_.fileAt[to] = moved;
        model_.fileAt[from] = 0;
        model_.forgetIfUnlinked(replaced);
    }

    void link(std::size_t from, std::size_t to) {
        Held held(*this, from, to);
        const std::uint64_t file = fileAt(from), existing = fileAt(to);
        const fs::path source = root_ / placePath(from), target = root_ / placePath(to);
        // The source's inode as the kernel holds it, to read its own link
        // count without a path walk (a lookup would bring a fresh one).
        const int inode = file != 0 ? ::open(source.c_str(), O_PATH | O_CLOEXEC) : -1;
        int result = ::link(source.c_str(), target.c_str());
        if (result != 0 && errno == ENOENT && file != 0 && existing == 0 && inode >= 0 &&
            kernelLinkCount(inode, AT_STATX_DONT_SYNC) == 0) {
            ++kernelRefusals_;
            result = linkOnceCounted(inode, source, target);
        }
        const int error = errno;
        if (inode >= 0) {
            ::close(inode);
        }
        errno = error;
        if (!outcome("link " + placePath(from).string() + " " + placePath(to).string(), result,
                     file == 0 ? ENOENT : existing != 0 ? EEXIST : 0)) {
            return;
        }
        std::lock_guard lock(tree_);
        model_.fileAt[to] = file;
    }

    /// The link count the kernel holds for `inode`: its cached one with
    /// AT_STATX_DONT_SYNC, a fresh one from the file system with
    /// AT_STATX_FORCE_SYNC; -1 when it cannot be read.
    static long kernelLinkCount(int inode, int sync) {
        struct statx status {};
        if (::statx(inode, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | sync, STATX_NLINK, &status) != 0) {
            return -1;
        }
        return status.stx_nlink;
    }

    /// link(2) again after the kernel has fetched the file's attributes,
    /// for as long as it keeps refusing on a count of 0 (other names of the
    /// file may be removed meanwhile, which can bring the race back), until
    /// a deadline.
    static int linkOnceCounted(int inode, const fs::path& source, const fs::path& target) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            (void)kernelLinkCount(inode, AT_STATX_FORCE_SYNC);
            const int result = ::link(source.c_str(), target.c_str());
            if (result == 0 || errno != ENOENT || kernelLinkCount(inode, AT_STATX_DONT_SYNC) != 0 ||
                std::chrono::steady_clock::now() >= deadline) {
                return result;
            }
        }
    }

    void unlink(std::size_t place) {
        Held held(*this, place, place);
        const std::uint64_t file = fileAt(place);
        const int result = ::unlink((root_ / placePath(place)).c_str());
        if (!outcome("unlink " + placePath(place).string(), result, file == 0 ? ENOENT : 0)) {
            return;
        }
        std::lock_guard lock(tree_);
        model_.fileAt[place] = 0;
        model_.forgetIfUnlinked(file);
    }

    void list(std::size_t directory) {
        // Names come and go meanwhile; every listed one must be of the set.
        for (const auto& name : listNames(root_ / directoryName(directory))) {
            if (name.size() < 2 || name[0] != 'n' || name.find_first_not_of("0123456789", 1) != std::string::npos ||
                std::stoul(name.substr(1)) >= namesPerDirectory) {
                std::lock_guard lock(tree_);
                failures_.push_back("listing " + directoryName(directory) + " gave " + name);
            }
        }
    }

    std::mutex& fileLockOf(std::uint64_t file) {
        std::lock_guard lock(tree_);
        return fileLocks_[file];
    }

    static std::string writeAll(int fd, const std::string& bytes) {
        std::size_t done = 0;
        std::string failure;
        while (done < bytes.size()) {
            const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (written <= 0) {
                failure = std::string("write: ") + (written < 0 ? std::strerror(errno) : "nothing written");
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        if (::close(fd) != 0 && failure.empty()) {
            failure = std::string("close: ") + std::strerror(errno);
        }
        return failure;
    }

    const fs::path root_;
    const std::chrono::steady_clock::time_point end_;
    std::array<std::mutex, places> places_;
    std::mutex tree_;  // guards what follows
    Tree model_;
    std::map<std::uint64_t, std::mutex> fileLocks_;
    std::vector<std::string> failures_;
    std::array<std::size_t, 2> expectedErrors_{};  // ENOENT, EEXIST
    std::atomic<std::size_t> operations_{0};
    std::atomic<std::size_t> kernelRefusals_{0};  // links the kernel refused on its own count
};

/// The tree under `root` as text: per place, the file's bytes (fingerprint)
/// and link count, and which places share a file.
std::string describeTree(const fs::path& root) {
    std::string text;
    std::map<ino_t, std::size_t> firstPlaceOf;
    for (std::size_t directory = 0; directory < directories; ++directory) {
        text += directoryName(directory) + ": " + joined(listNames(root / directoryName(directory))) + "\n";
    }
    for (std::size_t place = 0; place < places; ++place) {
        struct stat status {};
        if (::lstat((root / placePath(place)).c_str(), &status) != 0) {
            continue;
        }
        const auto [known, added] = firstPlaceOf.emplace(status.st_ino, place);
        text += placePath(place).string() + " " + fingerprint(readFile(root / placePath(place))) + " links " +
                std::to_string(status.st_nlink) + (added ? "" : " same file as " + placePath(known->second).string()) +
                "\n";
    }
    return text;
}

/// The same description, from the model.
std::string describeModel(const Tree& tree) {
    std::string text;
    for (std::size_t directory = 0; directory < directories; ++directory) {
        std::vector<std::string> names;
        for (std::size_t name = 0; name < namesPerDirectory; ++name) {
            if (tree.fileAt[directory * namesPerDirectory + name] != 0) {
                names.push_back("n" + std::to_string(name));
            }
        }
        std::sort(names.begin(), names.end());
        text += directoryName(directory) + ": " + joined(names) + "\n";
    }
    std::map<std::uint64_t, std::size_t> firstPlaceOf;
    for (std::size_t place = 0; place < places; ++place) {
        const std::uint64_t file = tree.fileAt[place];
        if (file == 0) {
            continue;
        }
        const auto [known, added] = firstPlaceOf.emplace(file, place);
        text += placePath(place).string() + " " + fingerprint(tree.bytes.at(file)) + " links " +
                std::to_string(tree.links(file)) + (added ? "" : " same file as " + placePath(known->second).string()) +
                "\n";
    }
    return text;
}

class ServeConcurrency : public ServedMount {};

TEST_F(ServeConcurrency, SixteenThreadsInSharedDirectoriesEndAsTheirRecordedEffects) {
    const fs::path source = road_->scratch() / "source";
    ASSERT_NO_FATAL_FAILURE(serve(source));
    for (std::size_t directory = 0; directory < directories; ++directory) {
        ASSERT_EQ(::mkdir((mountPoint_ / directoryName(directory)).c_str(), 0755), 0) << std::strerror(errno);
    }

    const auto duration = runTime();
    ConcurrentRun run(mountPoint_, std::chrono::steady_clock::now() + duration);
    std::mutex ended;
    std::condition_variable allEnded;
    std::size_t running = threads;
    std::vector<std::thread> workers;
    for (std::uint32_t i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            run.thread(i + 1);
            std::lock_guard lock(ended);
            if (--running == 0) {
                allEnded.notify_all();
            }
        });
    }
    // Each call ends well within a minute after the run time, unless
    // something holds it for good.
    {
        std::unique_lock lock(ended);
        if (!allEnded.wait_for(lock, duration + std::chrono::seconds(60), [&] { return running == 0; })) {
            ADD_FAILURE() << running << " threads still in their calls a minute after the run time: a deadlock";
            lock.unlock();
            // A forced unmount aborts the connection, so the calls end.
            ::umount2(mountPoint_.c_str(), MNT_FORCE);
        }
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ASSERT_FALSE(HasFailure()) << ZKFSModule::Testing::readText(road_->log());

    for (const auto& failure : run.failures()) {
        ADD_FAILURE() << failure;
    }
    const std::string expected = describeModel(run.tree());
    EXPECT_EQ(describeTree(mountPoint_), expected);
    EXPECT_EQ(describeTree(source), expected);
    // The races must have happened for the run to show anything.
    EXPECT_GT(run.errors()[0], 0u) << "no call met a missing name";
    EXPECT_GT(run.errors()[1], 0u) << "no call met a name already taken";
    std::cout << run.operations() << " operations, " << run.errors()[0] << " ENOENT, " << run.errors()[1]
              << " EEXIST, " << run.kernelRefusals() << " links refused by the kernel's own link count\n";
    unmountLeavingNothing();
}

}  // namespace
}  // namespace ServeTests
