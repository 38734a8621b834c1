// The processor count and the polling policy, from injected inputs.

#include "Platform/Base/Processors.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "Platform/Base/SpinPolicy.h"

namespace Base {
namespace {

using namespace std::chrono_literals;

// The processor count is the smaller of the allowed count and the quota rounded up, but at least
// one. So 8 allowed with a quota of 1.5 gives 2, a quota of 2.01 over 3 gives 3, and 0.25 gives 1.
// A quota above the allowed count changes nothing (2 with 16.0 stays 2), and zero allowed still
// counts as 1.
TEST(Processors, TheAffinityCountLoweredToTheQuotaRoundedUp) {
    struct Case {
        std::size_t allowed;
        std::optional<double> quota;
        std::size_t expected;
    };
    const Case cases[] = {
        {8, std::nullopt, 8}, {8, 2.0, 2},  {8, 1.5, 2},          {2, 16.0, 2},
        {8, 0.25, 1},         {0, std::nullopt, 1}, {64, 2.0, 2}, {3, 2.01, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usableProcessors(ProcessorLimits{c.allowed, c.quota}), c.expected)
            << c.allowed << " allowed, quota " << c.quota.value_or(-1);
    }
}

// A quota is the allowance divided by its period, so 150000 over 100000 is 1.5 processors. Where
// several levels set a limit the lowest wins: 4.0 on the group and 2.0 on its parent give 2.0. No
// limit, a malformed line, an unreadable file or a zero period all end as no quota, not as an
// error or a quota of zero.
TEST(Processors, TheTightestCgroupQuotaOfTheGroupAndItsAncestors) {
    struct Case {
        const char* name;
        std::string procSelfCgroup;
        // Keyed by absolute path. A path left out of the map plays a file that cannot be read.
        std::map<std::string, std::string> files;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"v2, no limit", "0::/a/b\n", {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2, limit on the group", "0::/a/b\n", {{"/sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}}, 1.5},
        {"v2, tighter limit on a parent",
         "0::/a/b\n",
         {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         2.0},
        {"v2, root group", "0::/\n", {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3.0},
        {"v1, cpu,cpuacct",
         "4:memory:/x\n3:cpu,cpuacct:/x\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
         0.5},
        {"v1, no limit (-1)",
         "1:cpu:/\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 controller not cpu", "2:cpuacct:/x\n", {{"/sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "1"}}, std::nullopt},
        {"unreadable files", "0::/a\n", {}, std::nullopt},
        {"garbage", "nonsense\n0::relative\n", {{"/sys/fs/cgroup/cpu.max", "x y"}}, std::nullopt},
        {"malformed cpu.max", "0::/a\n", {{"/sys/fs/cgroup/a/cpu.max", "100000"}}, std::nullopt},
        {"zero period", "0::/a\n", {{"/sys/fs/cgroup/a/cpu.max", "100000 0"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Stands in for the file system, so the result depends on the case alone and not on the
        // cgroup of the machine running the test.
        const auto read = [&c](const std::string& path) -> std::optional<std::string> {
            const auto found = c.files.find(path);
            return found == c.files.end() ? std::nullopt : std::optional(found->second);
        };
        EXPECT_EQ(cgroupQuota(c.procSelfCgroup, read), c.expected) << c.name;
    }
}

// The expected spinners are 0, 1, 2 and 16 for 1, 2, 8 and 64 processors. With a single processor
// the intervals checked are zero too, since a polling thread there would hold up the very work it
// waits for.
TEST(SpinPolicy, PollsOnlyWithProcessorsToSpareAndNeverWhenTurnedOff) {
    EXPECT_EQ(SpinPolicy::forProcessors(1).poolSpinners, 0);
    EXPECT_EQ(SpinPolicy::forProcessors(1).poolIdle, 0ns);
    EXPECT_EQ(SpinPolicy::forProcessors(1).streamGap, 0ns);
    EXPECT_EQ(SpinPolicy::forProcessors(1).reactorIdle + SpinPolicy::forProcessors(1).requestGap, 0ns);

    const auto two = SpinPolicy::forProcessors(2);
    EXPECT_EQ(two.poolSpinners, 1);
    EXPECT_GT(two.poolIdle, 0ns);
    EXPECT_GT(two.reactorIdle, 0ns);
    EXPECT_GT(two.requestGap, 0ns);

    const auto eight = SpinPolicy::forProcessors(8);
    EXPECT_EQ(eight.poolSpinners, 2);
    EXPECT_GT(eight.reactorIdle, 0ns);
    EXPECT_EQ(SpinPolicy::forProcessors(64).poolSpinners, 16);

    // Either word switches polling off even with 8 processors. The four intervals are compared as
    // one sum, which is enough as long as none is negative.
    for (const char* off : {"off", "0"}) {
        const auto policy = SpinPolicy::fromSetting(off, 8);
        EXPECT_EQ(policy.poolSpinners, 0) << off;
        EXPECT_EQ(policy.poolIdle + policy.reactorIdle + policy.streamGap + policy.requestGap, 0ns) << off;
    }
    // An absent setting and "on" both leave the policy that the processor count alone would give.
    EXPECT_EQ(SpinPolicy::fromSetting(nullptr, 8).poolSpinners, eight.poolSpinners);
    EXPECT_EQ(SpinPolicy::fromSetting("on", 8).reactorIdle, eight.reactorIdle);
}

TEST(SpinPolicy, PollForStopsAtTheAnswerOrAtTheBudget) {
    int calls = 0;
    // The hour is far beyond what the test could wait, so a prompt return shows that the third
    // call, the first to answer true, ended the polling.
    EXPECT_TRUE(pollFor(1h, [&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_FALSE(pollFor(0ns, [&] { return ++calls < 0; }));
    EXPECT_EQ(calls, 1);  // a zero budget still asks once
    // The predicate never answers true, so only the budget running out can end this call.
    EXPECT_FALSE(pollFor(100us, [] { return false; }));
}

}  // namespace
}  // namespace Base
