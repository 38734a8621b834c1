// Creating and removing a file against the raw round trips it is made of,
// measured in the same run.
//
// One iteration is 16 files, one after another, each created and removed
// through the volume (createItem of a regular file: FUSE_CREATE, FUSE_SETATTR
// through the create handle, FUSE_RELEASE; then removeItem: FUSE_UNLINK; with
// the items' casts, the directory's and the new item's locks, the store's
// entry and the attribute conversions) against the same four requests sent
// raw on a channel, each after the previous reply. Both talk to the same
// in-memory FUSE file system, which answers at once on a thread of its own.
// Goal: at most 1.3x.

#include <benchmark/benchmark.h>

#include <memory>

#include "FSModule/FSModule/Volume.h"
#include "support/RatioReporter.h"
#include "support/VolumeBench.h"

namespace {

using ZKFSModule::Volume;
using namespace ZKChannel;

constexpr int kFiles = 16;

std::shared_ptr<FSKit::FSItemSetAttributesRequest> newFileAttributes() {
    auto attributes = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    attributes->setMode(0644);
    attributes->setUid(0);
    attributes->setGid(0);
    return attributes;
}

void BM_ChannelCreateRemoveRoundTrips(benchmark::State& state) {
    const VornexBench::RawChannel channel;
    const FSKit::FSFileName name("file");
    bool failed = false;
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < kFiles && !failed; ++i) {
                auto createParts = Volume::name(name);
                createParts.insert(createParts.begin(), Request::Part::managed<fuse_create_in>([](fuse_create_in& in) {
                                       in.flags = 0xA02;
                                       in.mode = 0644;
                                   }));
                auto created = co_await channel->process(Volume::request(FUSE_CREATE, 1, std::move(createParts)));
                const auto entry = created.consumePart<fuse_entry_out>([](fuse_entry_out& record) { return record; });
                const auto open = created.consumePart<fuse_open_out>([](fuse_open_out& record) { return record; });
                auto changed = co_await channel->process(Volume::request(
                    FUSE_SETATTR, entry.nodeid, {Request::Part::managed<fuse_setattr_in>([&](fuse_setattr_in& in) {
                        in.fh = open.fh;
                        in.valid = FATTR_FH | FATTR_MODE | FATTR_UID | FATTR_GID;
                        in.mode = 0644;
                    })}));
                auto released = co_await channel->process(Volume::request(
                    FUSE_RELEASE, entry.nodeid, {Request::Part::managed<fuse_release_in>([&](fuse_release_in& in) {
                        in.fh = open.fh;
                        in.flags = 0x202;
                    })}));
                auto removed = co_await channel->process(Volume::request(FUSE_UNLINK, 1, Volume::name(name)));
                benchmark::DoNotOptimize(changed.count() + released.count() + removed.count());
                failed = entry.nodeid == 0;
            }
        });
        if (failed) {
            state.SkipWithError("a create failed");
            break;
        }
    }
}

void BM_VolumeCreateRemove(benchmark::State& state) {
    VornexBench::StandaloneVolume mounted;
    if (!VornexBench::mountedFor(state, mounted)) {
        return;
    }
    auto volume = mounted.volume();
    auto root = Concurrency::runBlocking([volume]() { return volume->activate({}); });
    const FSKit::FSFileName name("file");
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < kFiles; ++i) {
                auto made = co_await volume->createItem(name, FSKit::FSItemType::file, root, newFileAttributes());
                co_await volume->removeItem(made.item, name, root);
                benchmark::DoNotOptimize(made.item.get());
            }
        });
    }
}

BENCHMARK(BM_ChannelCreateRemoveRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeCreateRemove)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return VornexBench::RatioReporter::run(
        argc, argv, {{"BM_VolumeCreateRemove/real_time", "BM_ChannelCreateRemoveRoundTrips/real_time"}});
}
