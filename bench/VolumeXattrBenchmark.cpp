// An extended-attribute get against the raw round trips it is made of,
// measured in the same run.
//
// One iteration is 64 gets, one after another, of a 16-byte value of an item
// already in the store (the module's whole path: item cast, the item's lock,
// FUSE_GETXATTR for the size, FUSE_GETXATTR for the bytes, the value copied
// out) against 64 pairs of raw channel round trips of the same two requests.
// Both talk to the same in-memory FUSE file system, which answers at once on
// a thread of its own. Goal: at most 1.3x.

#include <benchmark/benchmark.h>

#include <memory>

#include "FSModule/FSModule/Volume.h"
#include "support/RatioReporter.h"
#include "support/VolumeBench.h"

namespace {

using ZKFSModule::Volume;
using namespace ZKChannel;

constexpr int kGets = 64;
constexpr std::uint64_t kNode = 4;
constexpr std::uint32_t kValueSize = 16;

void addFile(Vornex::Testing::FuseFileSystem& fileSystem) {
    fileSystem.add(1, "file", kNode, {.mode = 0100644});
    fileSystem.setXattr(kNode, "user.small", Vornex::Testing::countingBytes(kValueSize));
}

Request getxattr(const FSKit::FSFileName& name, std::uint32_t size) {
    std::vector<Request::Part> parts{
        Request::Part::managed<fuse_getxattr_in>([size](fuse_getxattr_in& record) { record.size = size; })};
    for (auto& part : Volume::name(name)) {
        parts.push_back(std::move(part));
    }
    return Volume::request(FUSE_GETXATTR, kNode, std::move(parts));
}

void BM_ChannelXattrRoundTrips(benchmark::State& state) {
    const VornexBench::RawChannel channel(addFile);
    const FSKit::FSFileName name("user.small");
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < kGets; ++i) {
                auto size = co_await channel->process(getxattr(name, 0));
                auto value = co_await channel->process(getxattr(name, kValueSize));
                benchmark::DoNotOptimize(size.count() + value.count());
            }
        });
    }
}

void BM_VolumeXattrGet(benchmark::State& state) {
    VornexBench::StandaloneVolume mounted;
    if (!VornexBench::mountedFor(state, mounted)) {
        return;
    }
    addFile(mounted.fileSystem());
    auto volume = mounted.volume();
    auto root = Concurrency::runBlocking([volume]() { return volume->activate({}); });
    auto file = Concurrency::runBlocking([&]() { return volume->lookupItem(FSKit::FSFileName("file"), root); }).item;
    const FSKit::FSFileName name("user.small");
    if (Concurrency::runBlocking([&]() { return volume->xattr(name, file); }).size() != kValueSize) {
        state.SkipWithError("wrong value");
        return;
    }
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < kGets; ++i) {
                auto value = co_await volume->xattr(name, file);
                benchmark::DoNotOptimize(value.data());
            }
        });
    }
}

BENCHMARK(BM_ChannelXattrRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeXattrGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return VornexBench::RatioReporter::run(argc, argv,
                                           {{"BM_VolumeXattrGet/real_time", "BM_ChannelXattrRoundTrips/real_time"}});
}
