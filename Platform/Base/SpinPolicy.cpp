#include "Platform/Base/SpinPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/Base/Processors.h"

namespace Base {

namespace {

using namespace std::chrono_literals;

// A reply a megabyte long takes its sender longer than 100 us, so a worker
// that waits for the task it resumes must outlast that.
constexpr std::chrono::nanoseconds kPoolIdle = 150us;
// The reply to a request just sent is usually this close.
constexpr std::chrono::nanoseconds kReactorIdle = 50us;
// A sender streaming a long message writes its next piece within a few
// microseconds of the socket draining.
constexpr std::chrono::nanoseconds kStreamGap = 20us;
// A FUSE peer that has its answer sends its next request (the next step of
// a creation, the next page of a listing) within tens of microseconds.
constexpr std::chrono::nanoseconds kRequestGap = 60us;

}  // namespace

SpinPolicy SpinPolicy::forProcessors(std::size_t processors) noexcept {
    if (processors <= 1) {
        return none();
    }
    SpinPolicy policy;
    policy.poolIdle = kPoolIdle;
    policy.poolSpinners = std::max(1, static_cast<int>(processors / 4));
    policy.reactorIdle = kReactorIdle;
    policy.streamGap = kStreamGap;
    policy.requestGap = kRequestGap;
    return policy;
}

SpinPolicy SpinPolicy::fromSetting(const char* setting, std::size_t processors) noexcept {
    if (setting != nullptr && (std::strcmp(setting, "off") == 0 || std::strcmp(setting, "0") == 0)) {
        return none();
    }
    return forProcessors(processors);
}

const SpinPolicy& SpinPolicy::process() {
    static const SpinPolicy policy = fromSetting(std::getenv("VORNEX_SPIN"), usableProcessors());
    return policy;
}

}  // namespace Base
