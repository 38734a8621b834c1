#include "FSModule/Common/Loggers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Logging/CapturingSink.h"

namespace {

TEST(Loggers, EachCategoryLogsUnderTheSystemSubsystem) {
    struct Case {
        const Logging::Logger& logger;
        const char* category;
    };
    const Case cases[] = {
        {Logger::fsModule(), "fsmodule"}, {Logger::channel(), "channel"}, {Logger::xpc(), "xpc"},
        {Logger::foundation(), "foundation"}, {Logger::broker(), "broker"}, {Logger::daemon(), "daemon"},
        {Logger::installer(), "installer"},
    };
    for (const auto& c : cases) {
        Logging::CapturingSink capture;
        c.logger.info("socket closed");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.category;
        EXPECT_EQ(records[0].subsystem, "com.orvane.vornex") << c.category;
        EXPECT_EQ(records[0].category, c.category);
        EXPECT_EQ(records[0].level, Logging::Level::info);
    }
}

TEST(Loggers, ThreadsUsingALoggerFirstAtOnceShareOne) {
    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    std::vector<const Logging::Logger*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);
                start.wait(lock, [&] { return go; });
            }
            seen[i] = &Logger::broker();
        });
    }
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    start.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* logger : seen) {
        EXPECT_EQ(logger, &Logger::broker());
    }
}

}  // namespace
