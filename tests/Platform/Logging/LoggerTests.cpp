/*
 * Checks the logging front end at compile time and at run time. Static assertions settle which
 * format strings and argument types are accepted, so a wrong answer there stops the build. The
 * run-time tests install a CapturingSink for a scope, log through a Logger and compare the records
 * that arrive; the last test installs none and reads standard error instead. The switch for
 * showing private data outlives a single call, so the test that turns it on also turns it off, and
 * the expected <private> texts elsewhere rely on that.
 */
#include "Platform/Logging/Logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Logging/CapturingSink.h"

namespace LoggingTestErrors {
// An error type of the kind the system's error enumerations are: no text.
struct Closed {};
// Inherits what() unchanged, so its text says nothing about the error; the table below expects the
// type's name in its place.
struct Silent : std::exception {};
}  // namespace LoggingTestErrors

namespace Logging {
namespace {

// Formats are checked when compiled; these show which forms are refused.
template <std::size_t N>
struct Literal {
    // Has to be public: a class type can be a template parameter only if its members are. N counts
    // the terminating null, so "%d" gives N = 3.
    char text[N];
    // Not explicit, so that a plain string literal can stand as the template argument in
    // compiles<"...">.
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = s[i];
        }
    }
};
// The format is built inside a template argument, which forces constant evaluation. If the
// constructor rejects the text for these Args, the expression is merely invalid and the result is
// false, not a build error; this is what lets refusals be asserted.
template <Literal L, class... Args>
constexpr bool compiles = requires {
    typename std::integral_constant<bool, (detail::FormatString<Args...>(L.text), true)>;
};
static_assert(compiles<"Advertising volume %s", std::string>);
static_assert(compiles<"Mount options: %s", const char*>);
static_assert(compiles<"Failed to create authorization: %d", int>);
static_assert(compiles<"Received 'install' request (force=%{bool}d)", bool>);
static_assert(compiles<"Failed to handle message for route %s: %@", std::string_view, std::exception_ptr>);
static_assert(compiles<"Failed to close channel: %@", std::runtime_error>);
static_assert(compiles<"100%% done">);
static_assert(!compiles<"Advertising volume %s">, "too few arguments");
static_assert(!compiles<"socket closed", int>, "too many arguments");
static_assert(!compiles<"%s", int>, "a number for text");
static_assert(!compiles<"%d", std::string>, "text for a number");
static_assert(!compiles<"%d", bool>, "a bool needs %{bool}d");
static_assert(!compiles<"%{bool}d", int>, "a number for a bool");
static_assert(!compiles<"%@", std::string>, "text for an object");
static_assert(!compiles<"%@", int>, "a number for an object");
static_assert(!compiles<"%x", int>, "unknown directive");
static_assert(!compiles<"50%", int>, "a lone percent sign");

const Logger logger("com.orvane.vornex", "test");

// Throwing and catching is what turns the value into an exception_ptr. Any copyable type will do,
// including one like Closed that does not derive from std::exception.
std::exception_ptr thrown(auto error) {
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

// Turns the switch off on leaving the scope, even when a failed ASSERT returns early. It sets
// false rather than the earlier value, so an inner instance would end the effect of an outer one.
struct PrivateData {
    explicit PrivateData(bool enabled) { setPrivateDataEnabled(enabled); }
    ~PrivateData() { setPrivateDataEnabled(false); }
};

TEST(Logger, FormatsArgumentsWithTheDefaultPrivacy) {
    struct Case {
        const char* name;
        // Kept as a callable because each case is logged twice, once per setting.
        std::function<void()> log;
        std::string byDefault;
        std::string withPrivateData;
    };
    const std::string uuid = "6F1C2B9E-0D44-4C1F-9A57-3E2B8C1D0F00";
    const char* nullText = nullptr;
    // The unsigned case is 2^64 - 1, which would come out as -1 if it passed through a signed
    // 64-bit integer. Numbers and bools read the same in both columns; text and errors become
    // <private> by default, even when null.
    const std::vector<Case> cases = {
        {"no arguments", [] { logger.info("socket closed"); }, "socket closed", "socket closed"},
        {"percent sign", [] { logger.info("100%% done"); }, "100% done", "100% done"},
        {"text", [&] { logger.info("Advertising volume %s", uuid); }, "Advertising volume <private>",
         "Advertising volume " + uuid},
        {"literal text", [] { logger.info("Operation '%s' unsupported", "mount"); }, "Operation '<private>' unsupported",
         "Operation 'mount' unsupported"},
        {"null text", [&] { logger.info("name=%s", nullText); }, "name=<private>", "name=(null)"},
        {"number", [] { logger.info("Failed to create authorization: %d", -60008); },
         "Failed to create authorization: -60008", "Failed to create authorization: -60008"},
        {"unsigned number", [] { logger.info("%d", 18446744073709551615ull); }, "18446744073709551615",
         "18446744073709551615"},
        {"bool", [] { logger.info("Received 'install' request (force=%{bool}d)", true); },
         "Received 'install' request (force=true)", "Received 'install' request (force=true)"},
        {"false", [] { logger.info("force=%{bool}d", false); }, "force=false", "force=false"},
        {"error pointer", [] { logger.info("Failed to close channel: %@", thrown(std::system_error(ENOENT, std::generic_category()))); },
         "Failed to close channel: <private>", "Failed to close channel: No such file or directory"},
        {"error object", [] { logger.info("Failed: %@", std::runtime_error("boom")); }, "Failed: <private>",
         "Failed: boom"},
        {"error without text", [] { logger.info("Failed: %@", thrown(LoggingTestErrors::Closed{})); },
         "Failed: <private>", "Failed: LoggingTestErrors::Closed"},
        {"exception without text", [] { logger.info("Failed: %@", LoggingTestErrors::Silent{}); },
         "Failed: <private>", "Failed: LoggingTestErrors::Silent"},
        {"null error", [] { logger.info("Failed: %@", std::exception_ptr()); }, "Failed: <private>",
         "Failed: (null)"},
        {"several", [&] { logger.info("Activated device %s for %s (%d)", std::string_view("disk4"), uuid, 7); },
         "Activated device <private> for <private> (7)", "Activated device disk4 for " + uuid + " (7)"},
    };
    for (const bool enabled : {false, true}) {
        PrivateData privateData(enabled);
        for (const auto& c : cases) {
            // A fresh sink for each case, so the single record checked below can only come from
            // this call.
            CapturingSink capture;
            c.log();
            const auto records = capture.records();
            // Must be an ASSERT: records[0] is read next and needs an element.
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].message, enabled ? c.withPrivateData : c.byDefault) << c.name;
        }
    }
}

TEST(Logger, EachLevelReachesTheSinkWithSubsystemAndCategory) {
    CapturingSink capture;
    const Logger channel("com.orvane.vornex", "channel");
    channel.debug("d");
    channel.info("i");
    channel.notice("n");
    channel.error("e %d", 1);
    channel.fault("f");
    channel.log(Level::info, "l");
    const std::vector<Record> expected = {
        {Level::debug, "com.orvane.vornex", "channel", "d"},  {Level::info, "com.orvane.vornex", "channel", "i"},
        {Level::notice, "com.orvane.vornex", "channel", "n"}, {Level::error, "com.orvane.vornex", "channel", "e 1"},
        {Level::fault, "com.orvane.vornex", "channel", "f"},  {Level::info, "com.orvane.vornex", "channel", "l"},
    };
    // Compares whole records in order, so a lost, repeated or reordered line fails too.
    EXPECT_EQ(capture.records(), expected);
    EXPECT_TRUE(capture.contains(Level::error, "e 1"));
    EXPECT_FALSE(capture.contains(Level::info, "e 1"));
    EXPECT_EQ(name(Level::notice), "Default");
}

TEST(CapturingSink, NestsAndPutsThePreviousSinkBack) {
    CapturingSink outer;
    {
        CapturingSink inner;
        logger.error("inner");
        EXPECT_TRUE(inner.contains(Level::error, "inner"));
    }
    logger.error("outer");
    // A count of 1 shows that "inner" went to the inner sink alone and was not passed on to the
    // outer one.
    EXPECT_EQ(outer.records().size(), 1u);
    EXPECT_TRUE(outer.contains(Level::error, "outer"));
    outer.clear();
    EXPECT_TRUE(outer.records().empty());
}

TEST(CapturingSink, RecordsLinesFromManyThreads) {
    CapturingSink capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Takes t by value, since the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                logger.info("thread %d line %d", t, i);
            }
        });
    }
    // Only thread 7's last line is awaited, and others may still be logging. An EXPECT lets the
    // test go on to the joins; returning here would destroy joinable threads, which ends the
    // program.
    EXPECT_TRUE(capture.waitFor(Level::info, "thread 7 line 199"));
    for (auto& thread : threads) {
        thread.join();
    }
    // Counted after the joins, when every line has been logged: 8 * 200 = 1600.
    EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(StandardErrorSink, WritesOneLineWithLevelSubsystemAndCategory) {
    testing::internal::CaptureStderr();
    const Logger channel("com.orvane.vornex", "channel");
    channel.info("socket closed");
    channel.notice("Sucessfully installed privileged helper %s", "x");
    const std::string output = testing::internal::GetCapturedStderr();
    const std::regex expected(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} Info \[com\.orvane\.vornex:channel\] socket closed
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} Default \[com\.orvane\.vornex:channel\] Sucessfully installed privileged helper <private>
)");
    // regex_match has to cover the whole output, so an extra line or a missing final newline
    // fails.
    EXPECT_TRUE(std::regex_match(output, expected)) << output;
}

}  // namespace
}  // namespace Logging
