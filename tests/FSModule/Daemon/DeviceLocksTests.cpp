// The daemon's per-device-name locks, stepped on a manual executor: a second
// holder of one name waits for the first, other names do not, waiters go in
// arrival order, and a name's entry goes with its last user.

#include "FSModule/Daemon/DeviceLocks.h"

#include "Platform/Concurrency/TaskHandle.h"
#include "tests/support/ManualExecutor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Concurrency::Task;
using ZKDaemon::DeviceLocks;

class DeviceLocksTest : public ::testing::Test {
protected:
    // Starts a task that takes the lock of `name`, notes `label` in `order_`
    // and keeps the lock until `release(label)`.
    void take(const std::string& name, const std::string& label) {
        held_.emplace_back(label, std::nullopt);
        tasks_.push_back(Concurrency::spawn(
            [this, name, label]() -> Task<void> {
                auto locking = locks_.lock(name);
                DeviceLocks::Lock lock = co_await std::move(locking);
                order_.push_back(label);
                for (auto& [holder, slot] : held_) {
                    if (holder == label) {
                        slot.emplace(std::move(lock));
                    }
                }
            },
            executor_.here()));
        executor_.drain();
    }

    void release(const std::string& label) {
        for (auto& [holder, slot] : held_) {
            if (holder == label) {
                slot.reset();
            }
        }
        executor_.drain();
    }

    void TearDown() override {
        held_.clear();
        executor_.drain();
        for (auto& task : tasks_) {
            Concurrency::runBlocking([&task]() -> Task<void> { co_await task.value(); });
        }
    }

    VornexTest::ManualExecutor executor_;
    DeviceLocks locks_;
    std::vector<std::string> order_;
    std::vector<std::pair<std::string, std::optional<DeviceLocks::Lock>>> held_;
    std::vector<Concurrency::TaskHandle<void>> tasks_;
};

TEST_F(DeviceLocksTest, OneNameIsHeldByOneAtATimeInArrivalOrder) {
    take("disk3", "first");
    take("disk3", "second");
    take("disk3", "third");
    EXPECT_EQ(order_, std::vector<std::string> {"first"});
    EXPECT_EQ(locks_.users("disk3"), 3u);

    release("first");
    EXPECT_EQ(order_, (std::vector<std::string> {"first", "second"}));
    release("second");
    EXPECT_EQ(order_, (std::vector<std::string> {"first", "second", "third"}));
    release("third");
    EXPECT_EQ(locks_.users("disk3"), 0u) << "the entry goes with its last user";
}

TEST_F(DeviceLocksTest, OtherNamesDoNotWait) {
    take("disk3", "disk3");
    take("disk30", "disk30");
    take("disk4", "disk4");
    EXPECT_EQ(order_, (std::vector<std::string> {"disk3", "disk30", "disk4"}));
    release("disk3");
    take("disk3", "disk3 again");
    EXPECT_EQ(order_.back(), "disk3 again");
}

}  // namespace
