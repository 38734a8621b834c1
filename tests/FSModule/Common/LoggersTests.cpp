#include "FSModule/Common/Loggers.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(LoggersDeathTest, ALoggerStillLogsWhileTheProcessExits) {
    // A fresh process, so that the logger is made after the exit handler is
    // registered: static objects made later are destroyed before the handler
    // runs, and a destroyed logger would log garbage (or fault).
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            std::atexit([] { Logger::daemon().error("still logging at exit"); });
            Logger::daemon().info("made");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "\\[com\\.orvane\\.vornex:daemon\\] still logging at exit");
}

}  // namespace
