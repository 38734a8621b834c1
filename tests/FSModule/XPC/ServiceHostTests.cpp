// The one rule both servers' `run()` follow through the service host: on the
// main thread, once per process, whichever kind of server ran first.

#include "FSModule/XPC/ServiceHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "FSModule/XPC/XPCLegacyServer.h"
#include "FSModule/XPC/XPCServer.h"

namespace ZKXPC {
namespace {

// A start routine that must not be reached: it dies without the fatal stop's
// text, so a death test that expects that text fails when it runs.
[[noreturn]] void unreachable() {
    std::abort();
}

TEST(ServiceHostDeathTest, EitherServerRunOffTheMainThreadIsAFatalStop) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(std::thread([] { XPCLegacyServer(&unreachable).run(); }).join(), "Fatal error");
    EXPECT_DEATH(std::thread([] { XPCServer(&unreachable).run(); }).join(), "Fatal error");
}

TEST(ServiceHostDeathTest, ASecondRunInOneProcessIsAFatalStopWhicheverServerRanFirst) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            auto second = std::make_shared<XPCServer>(&unreachable);
            XPCLegacyServer first([second] { second->run(); });
            first.run();
        },
        "Fatal error");
    EXPECT_DEATH(
        {
            auto second = std::make_shared<XPCLegacyServer>(&unreachable);
            XPCServer first([second] { second->run(); });
            first.run();
        },
        "Fatal error");
    EXPECT_DEATH(
        {
            auto second = std::make_shared<XPCServer>(&unreachable);
            XPCServer first([second] { second->run(); });
            first.run();
        },
        "Fatal error");
}

}  // namespace
}  // namespace ZKXPC
