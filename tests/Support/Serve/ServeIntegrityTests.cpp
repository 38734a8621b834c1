// Data integrity through the whole road: the file exerciser on a served
// directory, alone, in eight threads on eight files, and in two threads on
// one file taking turns under a whole-file lock. Each file must match its
// model at every read, at the end through the mount, and in the source
// directory.
//
// VORNEX_EXERCISER_SEED and VORNEX_EXERCISER_OPERATIONS (per test, shared
// out among its threads; 20,000 by default, 2,000 under a sanitizer) make a
// run again or a longer one.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <mutex>
#include <thread>

#include "FileExerciser.h"
#include "ServedMount.h"
#include "Sanitizers.h"

namespace ServeTests {
namespace {

constexpr std::uint64_t defaultSeed = 20261216;
constexpr std::size_t defaultOperations = Vornex::Testing::underSanitizer ? 2000 : 20000;

class ServeIntegrity : public ServedMount {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServedMount::SetUp());
        if (IsSkipped()) {
            return;
        }
        source_ = road_->scratch() / "source";
        ASSERT_NO_FATAL_FAILURE(serve(source_));
    }

    fs::path source_;
    const std::uint64_t seed_ = FileExerciser::seedFromEnvironment(defaultSeed);
    const std::size_t operations_ = FileExerciser::operationsFromEnvironment(defaultOperations);
};

TEST_F(ServeIntegrity, OneFileMatchesItsModelThroughout) {
    std::vector<unsigned char> model;
    {
        FileExerciser exerciser(mountPoint_ / "exercised", {.seed = seed_}, model);
        const auto difference = exerciser.run(operations_);
        ASSERT_FALSE(difference) << *difference;
        const auto whole = exerciser.verifyWhole();
        EXPECT_FALSE(whole) << *whole;
    }
    const auto landed = FileExerciser::differenceFrom(source_ / "exercised", model);
    EXPECT_FALSE(landed) << *landed;
    unmountLeavingNothing();
}

TEST_F(ServeIntegrity, EightThreadsOnEightFilesEachMatchTheirModel) {
    constexpr std::size_t threads = 8;
    std::vector<std::vector<unsigned char>> models(threads);
    std::vector<std::optional<std::string>> differences(threads);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                FileExerciser exerciser(mountPoint_ / ("exercised" + std::to_string(i)), {.seed = seed_ + i},
                                        models[i]);
                differences[i] = exerciser.run(operations_ / threads);
                if (!differences[i]) {
                    differences[i] = exerciser.verifyWhole();
                }
            });
        }
    }
    for (std::size_t i = 0; i < threads; ++i) {
        EXPECT_FALSE(differences[i]) << *differences[i];
        const auto landed = FileExerciser::differenceFrom(source_ / ("exercised" + std::to_string(i)), models[i]);
        EXPECT_FALSE(landed) << *landed;
    }
    unmountLeavingNothing();
}

TEST_F(ServeIntegrity, TwoThreadsOnOneFileUnderAWholeFileLockMatchItsModel) {
    // Each exerciser has its own open file, so the two flock(2) locks
    // exclude each other. The model is shared; the mutex taken with
    // try_lock inside the file lock must always be free (else the file lock
    // let both in), and it tells the thread sanitizer what the file lock
    // orders.
    std::vector<unsigned char> model;
    std::mutex held;
    const FileExerciser::Settings settings{
        .seed = seed_,
        .lock = [&](int fd) -> std::optional<std::string> {
            if (::flock(fd, LOCK_EX) != 0) {
                return std::string("flock: ") + std::strerror(errno);
            }
            if (!held.try_lock()) {
                ::flock(fd, LOCK_UN);
                return "the other exerciser holds the file lock too";
            }
            return std::nullopt;
        },
        .unlock = [&](int fd) -> std::optional<std::string> {
            held.unlock();
            if (::flock(fd, LOCK_UN) != 0) {
                return std::string("flock: ") + std::strerror(errno);
            }
            return std::nullopt;
        },
    };
    {
        FileExerciser first(mountPoint_ / "shared", settings, model);
        FileExerciser::Settings secondSettings = settings;
        secondSettings.seed = seed_ + 1;
        FileExerciser second(mountPoint_ / "shared", secondSettings, model);
        std::optional<std::string> differences[2];
        {
            std::jthread one([&] { differences[0] = first.run(operations_ / 2); });
            std::jthread other([&] { differences[1] = second.run(operations_ - operations_ / 2); });
        }
        for (const auto& difference : differences) {
            EXPECT_FALSE(difference) << *difference;
        }
        const auto whole = first.verifyWhole();
        EXPECT_FALSE(whole) << *whole;
    }
    const auto landed = FileExerciser::differenceFrom(source_ / "shared", model);
    EXPECT_FALSE(landed) << *landed;
    unmountLeavingNothing();
}

}  // namespace
}  // namespace ServeTests
