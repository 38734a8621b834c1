/*
 * Tests an asynchronous lock with shared read holds, exclusive write holds, upgrade and downgrade.
 * Tables of steps drive one lock on a manual executor, and after each step the woken tasks and a
 * text form of the lock's state are compared with the table. A second table runs illegal calls in
 * death tests that expect the fatal error. Last, a stress test lets pool tasks mix the operations
 * at random while a separate occupancy count, changed only between admission and release, records
 * holders that should have excluded each other.
 */
#include "FSModule/Foundation/Concurrency/AsyncReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "ManualExecutor.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {

/// Reads the lock's counters for the tests as one line of text:
/// "free", "read N", "write 1", then " upgrader" when a reader waits to
/// upgrade and " queue xyz" with the queued modes (r, w) from head to tail.
struct AsyncReadWriteLockProbe {
    static std::string describe(AsyncReadWriteLock& lock) {
        // The whole text is built under the state's own lock, so mode, count, upgrader and queue
        // belong to the same moment even while stress tasks are running.
        return lock.state_.withLock([](AsyncReadWriteLock::State& state) {
            std::string text = !state.mode ? "free"
                               : state.mode == AsyncReadWriteLock::Mode::reading
                                   ? "read " + std::to_string(state.count)
                                   : "write " + std::to_string(state.count);
            // The upgrader is kept apart from the queue and still counts as a reader: with two
            // shares held and one of them waiting to upgrade, the text is "read 2 upgrader".
            if (state.upgrade) {
                text += " upgrader";
            }
            if (state.head) {
                text += " queue ";
                for (auto* waiter = state.head; waiter; waiter = waiter->next) {
                    text += waiter->mode == AsyncReadWriteLock::Mode::reading ? 'r' : 'w';
                }
            }
            return text;
        });
    }
};

namespace {

using Concurrency::Task;
using Mode = AsyncReadWriteLock::Mode;
using VornexTest::ManualExecutor;

constexpr Mode R = Mode::reading;
constexpr Mode W = Mode::writing;

// ---------------------------------------------------------------------------
// Scenarios stepped on a manual executor. Each step acts on the lock, drains
// the executor, then checks which tasks went on during the step and the
// lock's state afterwards. Unlock, downgrade and the non-waiting operations
// are called from the test thread: the lock does not know its holders, so it
// is the same as if the holding task called them.

struct Lock { std::string name; Mode mode; };     // a task named `name` waits for the lock
struct Upgrade { std::string name; };             // a task upgrades a read share
struct Cancel { std::string name; };              // cancels that task
struct Unlock {};
struct Downgrade {};
struct TryLock { Mode mode; bool expected; };
struct TryUpgrade { bool expected; };
using Action = std::variant<Lock, Upgrade, Cancel, Unlock, Downgrade, TryLock, TryUpgrade>;

// One row of a scenario. An empty wokeUp is a check too: it demands that no task went on during
// the step.
struct Step {
    Action action;
    std::string wokeUp;  // what tasks logged during this step, in order
    std::string state;   // AsyncReadWriteLockProbe::describe afterwards
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the scenario's name
// instead of the bytes of the object.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class Stepper {
public:
    void run(const Scenario& scenario) {
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            // Cleared before the action, so wokeUp covers this step alone and not what earlier
            // steps logged.
            log_.clear();
            std::visit([&](const auto& action) { perform(action); }, step.action);
            executor_.drain();
            EXPECT_EQ(log_, step.wokeUp);
            EXPECT_EQ(AsyncReadWriteLockProbe::describe(lock_), step.state);
        }
    }

    ~Stepper() {
        // Every scenario ends with all its tasks finished; a task left waiting
        // would mean a lost wake-up (and its frame would leak).
        EXPECT_EQ(finishedTasks_, tasks_.size());
    }

private:
    // Joins entries with one space and none in front, so two readers admitted in one step read "r1
    // r2", in the order they went on.
    void note(const std::string& text) { log_ += log_.empty() ? text : " " + text; }

    // The task ends as soon as it is admitted and does not release its hold. The lock therefore
    // stays held until a later Unlock step, and a task counts as finished once it has been
    // admitted.
    void perform(const Lock& action) {
        start(action.name, [this, action]() -> Task<void> {
            co_await lock_.lock(action.mode);
            note(action.name);
            ++finishedTasks_;
        });
    }
    // Starts a new task that turns one of the read shares already held into a write hold. The name
    // is just a label for the log, so it need not match the task that took the share: the last
    // scenario upgrades as "u" without ever locking as "u".
    void perform(const Upgrade& action) {
        start(action.name, [this, action]() -> Task<void> {
            const bool upgraded = co_await lock_.upgrade();
            note(action.name + (upgraded ? " upgraded" : " refused"));
            ++finishedTasks_;
        });
    }
    // Goes through the whole list without stopping at a match, because a Lock and an Upgrade step
    // may have started two tasks under the same name.
    void perform(const Cancel& action) {
        for (auto& [name, handle] : tasks_) {
            if (name == action.name) {
                handle.cancel();
            }
        }
    }
    void perform(const Unlock&) { lock_.unlock(); }
    void perform(const Downgrade&) { lock_.downgrade(); }
    void perform(const TryLock& action) { EXPECT_EQ(lock_.tryLock(action.mode), action.expected); }
    void perform(const TryUpgrade& action) { EXPECT_EQ(lock_.tryUpgrade(), action.expected); }

    template <class Body>
    void start(const std::string& name, Body body) {
        // The handle is kept even after the task ends, so tasks_.size() is the number of tasks
        // ever started, which the destructor compares with finishedTasks_.
        tasks_.emplace_back(name, Concurrency::spawn(std::move(body), executor_.here()));
    }

    ManualExecutor executor_;
    AsyncReadWriteLock lock_;
    std::string log_;
    // Declared after the executor, the lock and the log, so the handles are destroyed before the
    // objects their tasks refer to.
    std::vector<std::pair<std::string, Concurrency::TaskHandle<void>>> tasks_;
    std::size_t finishedTasks_ = 0;
};

// Each row gives the action, the tasks it woke and the state afterwards. In
// DowngradeAdmitsLeadingReaders the state before the downgrade is "write 1 queue rrwr". The
// downgrade keeps one share for the old writer and admits r1 and r2, giving "read 3 queue wr"; r3
// stays queued behind w2. Every scenario has to end in "free" with no task still waiting, so a new
// one needs enough Unlock steps for all its holds.
const std::vector<Scenario> scenarios = {
    {"ReaderJoinsReadHeldLockWhileWriterWaits",
     {{Lock{"a", R}, "a", "read 1"},
      {Lock{"b", R}, "b", "read 2"},
      {Lock{"w", W}, "", "read 2 queue w"},
      {Lock{"c", R}, "c", "read 3 queue w"},
      {Unlock{}, "", "read 2 queue w"},
      {Unlock{}, "", "read 1 queue w"},
      {Unlock{}, "w", "write 1"},
      {Unlock{}, "", "free"}}},
    {"ReleaseAdmitsLeadingReadersThenWriterAlone",
     {{Lock{"w", W}, "w", "write 1"},
      {Lock{"r1", R}, "", "write 1 queue r"},
      {Lock{"r2", R}, "", "write 1 queue rr"},
      {Lock{"w2", W}, "", "write 1 queue rrw"},
      {Lock{"r3", R}, "", "write 1 queue rrwr"},
      {Unlock{}, "r1 r2", "read 2 queue wr"},
      {Unlock{}, "", "read 1 queue wr"},
      {Unlock{}, "w2", "write 1 queue r"},
      {Unlock{}, "r3", "read 1"},
      {Unlock{}, "", "free"}}},
    {"DowngradeAdmitsLeadingReaders",
     {{Lock{"w", W}, "w", "write 1"},
      {Lock{"r1", R}, "", "write 1 queue r"},
      {Lock{"r2", R}, "", "write 1 queue rr"},
      {Lock{"w2", W}, "", "write 1 queue rrw"},
      {Lock{"r3", R}, "", "write 1 queue rrwr"},
      {Downgrade{}, "r1 r2", "read 3 queue wr"},
      {Unlock{}, "", "read 2 queue wr"},
      {Unlock{}, "", "read 1 queue wr"},
      {Unlock{}, "w2", "write 1 queue r"},
      {Unlock{}, "r3", "read 1"},
      {Unlock{}, "", "free"}}},
    {"DowngradeWithWriterAtHeadAdmitsNobody",
     {{Lock{"w", W}, "w", "write 1"},
      {Lock{"w2", W}, "", "write 1 queue w"},
      {Lock{"r", R}, "", "write 1 queue wr"},
      {Downgrade{}, "", "read 1 queue wr"},
      {Lock{"late", R}, "late", "read 2 queue wr"},
      {Unlock{}, "", "read 1 queue wr"},
      {Unlock{}, "w2", "write 1 queue r"},
      {Unlock{}, "r", "read 1"},
      {Unlock{}, "", "free"}}},
    {"SoleReaderUpgradesAtOnce",
     {{Lock{"a", R}, "a", "read 1"},
      {Upgrade{"a"}, "a upgraded", "write 1"},
      {Unlock{}, "", "free"}}},
    {"SecondUpgraderIsRefusedAndKeepsItsShare",
     {{Lock{"a", R}, "a", "read 1"},
      {Lock{"b", R}, "b", "read 2"},
      {Upgrade{"a"}, "", "read 2 upgrader"},
      {Upgrade{"b"}, "b refused", "read 2 upgrader"},
      {Unlock{}, "a upgraded", "write 1"},
      {Unlock{}, "", "free"}}},
    {"UpgraderGoesBeforeQueuedWriter",
     {{Lock{"a", R}, "a", "read 1"},
      {Lock{"b", R}, "b", "read 2"},
      {Lock{"w", W}, "", "read 2 queue w"},
      {Upgrade{"a"}, "", "read 2 upgrader queue w"},
      {Lock{"c", R}, "c", "read 3 upgrader queue w"},
      {Unlock{}, "", "read 2 upgrader queue w"},
      {Unlock{}, "a upgraded", "write 1 queue w"},
      {Unlock{}, "w", "write 1"},
      {Unlock{}, "", "free"}}},
    {"UpgradedWriterDowngradesAndLetsReadersIn",
     {{Lock{"a", R}, "a", "read 1"},
      {Lock{"b", R}, "b", "read 2"},
      {Upgrade{"a"}, "", "read 2 upgrader"},
      {Lock{"r", R}, "r", "read 3 upgrader"},
      {Unlock{}, "", "read 2 upgrader"},
      {Unlock{}, "a upgraded", "write 1"},
      {Lock{"r2", R}, "", "write 1 queue r"},
      {Downgrade{}, "r2", "read 2"},
      {Unlock{}, "", "read 1"},
      {Unlock{}, "", "free"}}},
    {"TryUpgradeOnlyForTheSoleReader",
     {{Lock{"a", R}, "a", "read 1"},
      {Lock{"b", R}, "b", "read 2"},
      {TryUpgrade{false}, "", "read 2"},
      {Unlock{}, "", "read 1"},
      {TryUpgrade{true}, "", "write 1"},
      {Unlock{}, "", "free"}}},
    {"TryLockNeverQueues",
     {{TryLock{W, true}, "", "write 1"},
      {TryLock{R, false}, "", "write 1"},
      {TryLock{W, false}, "", "write 1"},
      {Unlock{}, "", "free"},
      {Lock{"a", R}, "a", "read 1"},
      {TryLock{W, false}, "", "read 1"},
      {Lock{"w", W}, "", "read 1 queue w"},
      {TryLock{R, true}, "", "read 2 queue w"},
      {Unlock{}, "", "read 1 queue w"},
      {Unlock{}, "w", "write 1"},
      {Unlock{}, "", "free"}}},
    {"CancelledWaitersKeepWaiting",
     {{Lock{"w", W}, "w", "write 1"},
      {Lock{"x", W}, "", "write 1 queue w"},
      {Cancel{"x"}, "", "write 1 queue w"},
      {Unlock{}, "x", "write 1"},
      {Downgrade{}, "", "read 1"},
      {Lock{"b", R}, "b", "read 2"},
      {Upgrade{"u"}, "", "read 2 upgrader"},
      {Cancel{"u"}, "", "read 2 upgrader"},
      {Unlock{}, "u upgraded", "write 1"},
      {Unlock{}, "", "free"}}},
};

class AsyncReadWriteLockScenario : public testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh Stepper and so a fresh lock. The check for lost wake-ups comes when
// the Stepper is destroyed at the end of the body.
TEST_P(AsyncReadWriteLockScenario, AdmitsAndQueuesAsTheTablesSay) {
    Stepper stepper;
    stepper.run(GetParam());
}

// The name becomes part of the test's name, so it must be unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tables, AsyncReadWriteLockScenario, testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.name; });

TEST(AsyncReadWriteLock, ModesAreOrdered) {
    EXPECT_LT(Mode::reading, Mode::writing);
    // The numeric values are pinned as well as the order, so inserting or reordering a mode fails
    // here.
    EXPECT_EQ(static_cast<int>(Mode::reading), 0);
    EXPECT_EQ(static_cast<int>(Mode::writing), 1);
}

// ---------------------------------------------------------------------------
// Broken invariants the lock can see.

void upgradeOnce(AsyncReadWriteLock& lock) {
    // Upgrade is a coroutine and does nothing until it is run, so the misuse table needs an
    // executor drained here to make the illegal call happen.
    ManualExecutor executor;
    auto task = Concurrency::spawn([&]() -> Task<void> { (void)co_await lock.upgrade(); },
                                   executor.here());
    executor.drain();
}

// The action is a plain function pointer, so the lambdas in the table cannot capture anything and
// each has to build its own lock.
struct Misuse {
    std::string name;
    void (*act)();
};

const std::vector<Misuse> misuses = {
    {"UnlockFree", [] { AsyncReadWriteLock().unlock(); }},
    {"DowngradeFree", [] { AsyncReadWriteLock().downgrade(); }},
    {"DowngradeReadHeld",
     [] {
         // The lock is new, so the tryLock below succeeds and the downgrade meets a lock held for
         // reading, not a free one.
         AsyncReadWriteLock lock;
         (void)lock.tryLock(R);
         lock.downgrade();
     }},
    {"UpgradeFree",
     [] {
         AsyncReadWriteLock lock;
         upgradeOnce(lock);
     }},
    {"UpgradeWriteHeld",
     [] {
         AsyncReadWriteLock lock;
         (void)lock.tryLock(W);
         upgradeOnce(lock);
     }},
    {"TryUpgradeFree", [] { (void)AsyncReadWriteLock().tryUpgrade(); }},
    {"TryUpgradeWriteHeld",
     [] {
         AsyncReadWriteLock lock;
         (void)lock.tryLock(W);
         (void)lock.tryUpgrade();
     }},
    {"UnlockOnceTooOften",
     [] {
         AsyncReadWriteLock lock;
         (void)lock.tryLock(R);
         (void)lock.tryLock(R);
         // Two shares are held, so the first two unlocks are legal and take the count from 2 to 1
         // and then to free. The third is the misuse.
         lock.unlock();
         lock.unlock();
         lock.unlock();
     }},
};

void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

class AsyncReadWriteLockDeathTest : public testing::TestWithParam<Misuse> {};

TEST_P(AsyncReadWriteLockDeathTest, StopsWithIllegalLockState) {
    // In this style the child process starts the test binary afresh and runs just this test,
    // instead of going on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so the fatal stop does not end the test run. The
    // text is matched against what the child wrote to stderr.
    EXPECT_DEATH(GetParam().act(), "Fatal error: Illegal lock state");
}

INSTANTIATE_TEST_SUITE_P(Misuses, AsyncReadWriteLockDeathTest, testing::ValuesIn(misuses),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Stress: many tasks on the shared pool mix every operation at random, and
// each checks, the moment it is admitted, that nobody it excludes is inside.
// At the end every task must have finished (no lost wake-up) and the lock
// must be free.

class Occupancy {
public:
    // To be called after the lock has admitted the reader. Any writer still counted at that moment
    // is an overlap.
    void enterReader() {
        if (writers_.load() != 0) {
            ++violations_;
        }
        ++readers_;
    }
    void leaveReader() { --readers_; }
    void enterWriter() {
        // fetch_add returns the count before the addition, so if two writers are inside together
        // the second sees 1 and records the violation.
        if (readers_.load() != 0 || writers_.fetch_add(1) != 0) {
            ++violations_;
        }
    }
    void leaveWriter() { --writers_; }
    // The sole remaining reader (this one) becomes the writer.
    void readerBecomesWriter() {
        // The other readers count themselves out before they unlock, so once the upgrade is
        // granted exactly this task's own share may remain.
        if (readers_.load() != 1 || writers_.fetch_add(1) != 0) {
            ++violations_;
        }
        --readers_;
    }
    void writerBecomesReader() {
        // Counted in as a reader before being counted out as a writer, so the holder is never
        // missing from both counts.
        ++readers_;
        --writers_;
    }
    int violations() const { return violations_.load(); }

private:
    std::atomic<int> readers_{0};
    std::atomic<int> writers_{0};
    std::atomic<int> violations_{0};
};

// Suspends and lets the pool run something else before going on.
auto yieldToPool() {
    return Concurrency::withCheckedContinuation<void>([](Concurrency::CheckedContinuation<void> c) { c.resume(); });
}

// Each round takes the lock in one of six ways and gives up whatever it obtained before the next
// round, so no hold is carried over. The seed fixes the sequence of choices of a task, while the
// interleaving between tasks is left to the pool.
Task<void> randomHolds(AsyncReadWriteLock& lock, Occupancy& occupancy, unsigned seed, int rounds) {
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
        const unsigned kind = random() % 6;
        const bool pause = random() % 2;
        switch (kind) {
            case 0: {  // write
                co_await lock.lock(W);
                occupancy.enterWriter();
                if (pause) {
                    co_await yieldToPool();
                }
                // Counted out while the lock is still held. After unlock the next holder may enter
                // at once and would report this task as an overlap.
                occupancy.leaveWriter();
                lock.unlock();
                break;
            }
            case 1: {  // upgrade, waiting
                co_await lock.lock(R);
                occupancy.enterReader();
                if (pause) {
                    co_await yieldToPool();
                }
                // Two readers may both ask to upgrade, and each would wait for the other to
                // release its share. The lock refuses the second one, which keeps its read share
                // and goes on in the else branch.
                const bool upgraded = co_await lock.upgrade();
                if (upgraded) {
                    occupancy.readerBecomesWriter();
                    co_await yieldToPool();
                    occupancy.leaveWriter();
                } else {
                    occupancy.leaveReader();
                }
                // Serves both outcomes: it releases the write hold after an upgrade, or the read
                // share that a refused upgrade left in place.
                lock.unlock();
                break;
            }
            case 2: {  // upgrade without waiting
                co_await lock.lock(R);
                occupancy.enterReader();
                if (lock.tryUpgrade()) {
                    occupancy.readerBecomesWriter();
                    occupancy.leaveWriter();
                } else {
                    occupancy.leaveReader();
                }
                lock.unlock();
                break;
            }
            case 3: {  // write, then downgrade
                co_await lock.lock(W);
                occupancy.enterWriter();
                // Must come before the downgrade, which can admit queued readers immediately; they
                // would find writers_ still at 1 and record a false violation.
                occupancy.writerBecomesReader();
                lock.downgrade();
                if (pause) {
                    co_await yieldToPool();
                }
                occupancy.leaveReader();
                lock.unlock();
                break;
            }
            case 4: {  // try either mode
                // This case does not suspend, so the pause bit is free to choose the mode instead.
                const Mode mode = pause ? W : R;
                if (lock.tryLock(mode)) {
                    mode == W ? occupancy.enterWriter() : occupancy.enterReader();
                    mode == W ? occupancy.leaveWriter() : occupancy.leaveReader();
                    // Inside the branch because a failed tryLock gives no hold, and unlocking
                    // without one is a fatal error.
                    lock.unlock();
                }
                break;
            }
            // Takes the remaining value, 5, so plain reads are as likely as each of the other
            // kinds.
            default: {  // read
                co_await lock.lock(R);
                occupancy.enterReader();
                if (pause) {
                    co_await yieldToPool();
                }
                occupancy.leaveReader();
                lock.unlock();
                break;
            }
        }
    }
}

TEST(AsyncReadWriteLockStress, RandomMixKeepsWritersAloneAndWakesEveryone) {
    constexpr int tasks = 48;
    constexpr int rounds = 400;
    AsyncReadWriteLock lock;
    Occupancy occupancy;
    std::mutex mutex;
    std::condition_variable allDone;
    int finished = 0;
    std::vector<Concurrency::TaskHandle<void>> handles;
    // The 48 tasks run 400 rounds each, 19200 in all, with seeds 1000 to 1047. They refer to this
    // frame's locals, so the function must not return while one of them is running.
    for (int i = 0; i < tasks; ++i) {
        handles.push_back(Concurrency::spawnDetached([&, i]() -> Task<void> {
            co_await randomHolds(lock, occupancy, 1000u + i, rounds);
            // Taken only after the last co_await, so the mutex is not held across a suspension.
            // Changing finished under it means the waiting thread cannot miss the final
            // notification.
            std::lock_guard guard(mutex);
            ++finished;
            allDone.notify_one();
        }));
    }
    std::unique_lock wait(mutex);
    // A guard against hanging for ever on a lost wake-up, not an ordering device.
    const bool everyoneFinished = allDone.wait_for(wait, std::chrono::minutes(2), [&] { return finished == tasks; });
    if (!everyoneFinished) {
        // The tasks still use this frame's locals: stop here rather than unwind.
        Base::fatalError("stress tasks hang; lock " + AsyncReadWriteLockProbe::describe(lock));
    }
    wait.unlock();
    // A task raises finished just before it ends, so the count alone does not show that it is done
    // with the locals. Waiting on the handles does.
    for (auto& handle : handles) {
        handle.waitBlocking().get();
    }
    EXPECT_EQ(occupancy.violations(), 0);
    EXPECT_EQ(AsyncReadWriteLockProbe::describe(lock), "free");
}

}  // namespace
}  // namespace ZKFoundation
