#pragma once
// How many processors this process may keep busy at once. Threads sized by
// the machine's core count overrun a process pinned to a few CPUs or held
// to a CPU quota: a 2-CPU container on a 64-core host would get 64 workers.
// So the runtime counts the CPUs of the process's affinity mask, lowered to
// the CPU quota of its cgroup where one is set (cgroup v2 `cpu.max`, v1
// `cpu.cfs_quota_us` over `cpu.cfs_period_us`, on its own group or any
// ancestor: the tightest one counts). A fractional quota rounds up: 1.5
// CPUs' worth of time still lets two threads run side by side.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace Base {

struct ProcessorLimits {
    /// CPUs the affinity mask allows (at least 1).
    std::size_t allowed = 1;
    /// CPUs' worth of run time per period the cgroup grants, when limited.
    std::optional<double> quota;
};

/// The affinity count, at most the quota rounded up, at least 1.
std::size_t usableProcessors(const ProcessorLimits& limits) noexcept;

/// Returns a file's text, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// The cgroup CPU quota of the process described by `procSelfCgroup` (the
/// text of /proc/self/cgroup), reading the groups' files through `readFile`
/// under the usual mount points (/sys/fs/cgroup for v2; /sys/fs/cgroup/cpu
/// or /sys/fs/cgroup/cpu,cpuacct for v1). Nothing when no quota is set or
/// nothing can be read.
std::optional<double> cgroupQuota(const std::string& procSelfCgroup, const FileReader& readFile);

/// The calling process's limits, read from the system.
ProcessorLimits currentProcessorLimits();

/// `usableProcessors(currentProcessorLimits())`, read once per process.
std::size_t usableProcessors();

}  // namespace Base
