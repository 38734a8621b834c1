#pragma once
// What the volume benchmarks share: the volume mounted in this process, and
// the raw channel its arms are measured against when they do not use the
// volume's own channel.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "FSModule/Channel/Channel/SocketTransportMedium.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "tests/FSModule/FSModule/MountedVolume.h"

namespace VornexBench {

using ZKFSModule::Testing::StandaloneVolume;

/// Whether `mounted` has its volume; skips `state` with the mount's error
/// otherwise.
inline bool mountedFor(benchmark::State& state, const StandaloneVolume& mounted) {
    if (!mounted.volume()) {
        state.SkipWithError(("mount failed: " + mounted.error()).c_str());
        return false;
    }
    return true;
}

/// An open channel to a test file system of its own on a socket pair (no
/// volume): the raw round trips. `prepare`, when given, lays out the file
/// system before the first request.
class RawChannel {
public:
    explicit RawChannel(const std::function<void(Vornex::Testing::FuseFileSystem&)>& prepare = nullptr)
        : fileSystem_(StandaloneVolume::unrecorded()),
          channel_(std::make_shared<ZKChannel::Channel>(
              std::make_unique<ZKChannel::SocketTransportMedium>(peer_.takeModuleEnd()))) {
        if (prepare) {
            prepare(fileSystem_);
        }
        peer_.serve(fileSystem_.handler());
        Concurrency::runBlocking([channel = channel_]() { return channel->open(); });
    }
    RawChannel(const RawChannel&) = delete;
    RawChannel& operator=(const RawChannel&) = delete;
    ~RawChannel() {
        Concurrency::runBlocking([channel = channel_]() { return channel->close(); });
    }

    ZKChannel::Channel& operator*() const { return *channel_; }
    ZKChannel::Channel* operator->() const { return channel_.get(); }

private:
    Vornex::Testing::FuseFileSystem fileSystem_;
    Vornex::Testing::FusePeer peer_;
    std::shared_ptr<ZKChannel::Channel> channel_;
};

}  // namespace VornexBench
