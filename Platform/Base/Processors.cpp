/*
 * Works out a processor count from two limits, the affinity mask and the cgroup CPU quota. Each
 * usable line of the cgroup text gives a group path, which is walked up to the root while the
 * smallest quota met is kept. That walk reads files through the caller's reader, so the parsing
 * does not depend on the real system. The count without arguments is computed on first use and
 * kept, so later changes of mask or quota do not alter it.
 */
#include "Platform/Base/Processors.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

namespace Base {

namespace {

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

/// Quota over period, when both are positive numbers (v1 writes -1, v2
/// "max", for no limit).
std::optional<double> ratio(const std::string& quotaText, const std::string& periodText) {
    // stoll stops at the first character that is no digit, so a trailing newline does no harm.
    // Quota 150000 over period 100000 gives 1.5.
    try {
        const long long quota = std::stoll(quotaText);
        const long long period = std::stoll(periodText);
        if (quota <= 0 || period <= 0) {
            return std::nullopt;
        }
        return static_cast<double>(quota) / static_cast<double>(period);
    } catch (...) {  // "max", or nothing parseable
        return std::nullopt;
    }
}

std::optional<double> v2Quota(const std::string& cpuMax) {
    std::istringstream fields(cpuMax);
    std::string quota;
    std::string period;
    if (!(fields >> quota >> period)) {
        return std::nullopt;
    }
    return ratio(quota, period);
}

// An absent value means no limit and gives way to a present one: nothing and 1.5 give 1.5, as do 2
// and 1.5.
std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

/// The tightest quota of the group at `path` (below `root`) and its ancestors.
template <class QuotaOf>
std::optional<double> tightestUpwards(const std::string& root, std::string path, QuotaOf quotaOf) {
    // For /a/b the loop asks for root/a/b, root/a and then root itself. The path "/" adds nothing
    // to the root, so the directory handed on does not end in a slash.
    std::optional<double> found;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        found = tighter(found, quotaOf(root + (path == "/" ? "" : path)));
        if (path.empty() || path == "/") {
            return found;
        }
        const auto slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    }
}

// Compares whole names between commas, so "cpuset" or "cpuacct" alone does not count, while
// "cpu,cpuacct" matches at its first name.
bool listsCpuController(std::string_view controllers) {
    while (!controllers.empty()) {
        const auto comma = controllers.find(',');
        if (controllers.substr(0, comma) == "cpu") {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::size_t usableProcessors(const ProcessorLimits& limits) noexcept {
    std::size_t count = std::max<std::size_t>(1, limits.allowed);
    if (limits.quota && *limits.quota > 0) {
        // The comparison is made in double before the cast, so a quota too large for an integer is
        // not converted. With 8 allowed processors, 1.5 gives 2 and 20 leaves 8.
        const double rounded = std::ceil(*limits.quota);
        if (rounded < static_cast<double>(count)) {
            count = std::max<std::size_t>(1, static_cast<std::size_t>(rounded));
        }
    }
    return count;
}

std::optional<double> cgroupQuota(const std::string& procSelfCgroup, const FileReader& readFile) {
    std::optional<double> found;
    std::istringstream lines(procSelfCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path
        const auto first = line.find(':');
        // A missing first colon carries npos over, so the one test below rejects lines with fewer
        // than two colons. Further colons stay part of the path.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string_view controllers(line.data() + first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') {
            continue;
        }
        // The v2 line has hierarchy 0 and no controllers, as in "0::/user.slice".
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            found = tighter(found, tightestUpwards("/sys/fs/cgroup", path, [&](const std::string& directory) {
                                const auto text = readFile(directory + "/cpu.max");
                                return text ? v2Quota(*text) : std::nullopt;
                            }));
        } else if (listsCpuController(controllers)) {
            // Both mount points are tried. A group whose files cannot be read there yields nothing
            // and leaves the result as it was.
            for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                found = tighter(found, tightestUpwards(mount, path, [&](const std::string& directory) {
                                    const auto quota = readFile(directory + "/cpu.cfs_quota_us");
                                    const auto period = readFile(directory + "/cpu.cfs_period_us");
                                    return quota && period ? ratio(*quota, *period) : std::nullopt;
                                }));
            }
        }
    }
    return found;
}

ProcessorLimits currentProcessorLimits() {
    ProcessorLimits limits;
    // A mask too small for the machine (over 1024 CPUs) fails: count the
    // machine then.
    limits.allowed = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        limits.allowed = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    }
    if (const auto self = readWholeFile("/proc/self/cgroup")) {
        limits.quota = cgroupQuota(*self, readWholeFile);
    }
    return limits;
}

std::size_t usableProcessors() {
    // A local static is initialised once, even when several threads arrive together.
    static const std::size_t count = usableProcessors(currentProcessorLimits());
    return count;
}

}  // namespace Base
