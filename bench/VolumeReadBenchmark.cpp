// Reading a file through the volume against raw FUSE_READ round trips of the
// same size, on the same channel and FUSE peer, measured in the same run.
//
// - 1 MiB: one iteration is one read of 1 MiB (one chunk): through
//   `Volume::read` (item cast, the item's shared lock, the request, the reply
//   copied into the host's buffer) against one raw FUSE_READ of 1 MiB whose
//   reply is only counted. Throughput goal: at least 0.9x the raw one, that
//   is at most 1.11x its time.
// - 4 KiB: one iteration is 64 reads of 4 KiB one after another, the same
//   two ways. Latency goal: at most 1.3x.
// The peer answers every read of the file from bytes laid out once, so its
// share is the same in both arms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "FSModule/FSModule/Volume.h"
#include "support/RatioReporter.h"
#include "support/VolumeBench.h"

namespace {

using ZKFSModule::Volume;
using Vornex::Testing::Bytes;
using Vornex::Testing::FuseFileSystem;
using Vornex::Testing::FusePeer;
using Vornex::Testing::FuseRequest;
using namespace ZKChannel;

constexpr std::uint64_t kFileNode = 60;
constexpr std::size_t kLarge = 0x100000;
constexpr std::size_t kSmall = 4096;
constexpr int kSmallReads = 64;

/// A volume mounted in this process whose FUSE peer is the test file system,
/// except that reads of node 60 are answered from bytes laid out once; the
/// file is open.
class Setting {
public:
    Setting()
        : contents_(Vornex::Testing::countingBytes(kLarge)),
          mounted_([this](FuseFileSystem& fileSystem, FusePeer& peer, const FuseRequest& request) {
            if (request.opcode() == FUSE_READ.rawValue && request.header.nodeid == kFileNode) {
                const auto read = request.record<fuse_read_in>();
                peer.reply(request.unique(), std::span(contents_).first(std::min<std::size_t>(read.size, contents_.size())));
            } else {
                fileSystem.handle(peer, request);
            }
        }) {
        if (!volume()) {
            return;
        }
        mounted_.fileSystem().add(1, "file", kFileNode, {.mode = 0100644});
        auto root = Concurrency::runBlocking([&]() { return volume()->activate({}); });
        file_ = Concurrency::runBlocking([&]() { return volume()->lookupItem(FSKit::FSFileName("file"), root); }).item;
        Concurrency::runBlocking([&]() { return volume()->openItem(file_, FSKit::FSVolumeOpenModes::read); });
        fh_ = std::dynamic_pointer_cast<ZKFSModule::Item>(file_)->fh()->fileDescriptor;
    }

    /// The one setting of the run, made by main.
    static Setting* shared;

    const std::shared_ptr<Volume>& volume() const { return mounted_.volume(); }
    const VornexBench::StandaloneVolume& mounted() const { return mounted_; }
    const std::shared_ptr<FSKit::FSItem>& file() const { return file_; }
    std::uint64_t fh() const { return fh_; }

private:
    const Bytes contents_;
    VornexBench::StandaloneVolume mounted_;
    std::shared_ptr<FSKit::FSItem> file_;
    std::uint64_t fh_ = 0;
};

Setting* Setting::shared = nullptr;

/// `reads` raw FUSE_READs of `size` bytes at offset 0, one after another.
void rawReads(benchmark::State& state, std::size_t size, int reads) {
    if (!VornexBench::mountedFor(state, Setting::shared->mounted())) {
        return;
    }
    auto channel = Setting::shared->volume()->channel();
    const std::uint64_t fh = Setting::shared->fh();
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < reads; ++i) {
                auto reply = co_await Volume::process(
                    *channel, Volume::request(FUSE_READ, kFileNode,
                                              {Request::Part::managed<fuse_read_in>([&](fuse_read_in& record) {
                                                  record.fh = fh;
                                                  record.size = static_cast<std::uint32_t>(size);
                                              })}));
                benchmark::DoNotOptimize(reply.count());
            }
        });
    }
    state.SetBytesProcessed(state.iterations() * reads * static_cast<std::int64_t>(size));
}

/// `reads` reads of `size` bytes at offset 0 through the volume.
void volumeReads(benchmark::State& state, std::size_t size, int reads) {
    if (!VornexBench::mountedFor(state, Setting::shared->mounted())) {
        return;
    }
    auto volume = Setting::shared->volume();
    const auto& file = Setting::shared->file();
    auto buffer = FSKit::FSMutableFileDataBuffer::make(size);
    for (auto _ : state) {
        const bool whole = Concurrency::runBlocking([&]() -> Concurrency::Task<bool> {
            bool whole = true;
            for (int i = 0; i < reads; ++i) {
                const std::size_t count =
                    co_await volume->read(file, 0, static_cast<std::int64_t>(size), buffer);
                whole = whole && count == size;
            }
            co_return whole;
        });
        if (!whole) {
            state.SkipWithError("a read came back short");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * reads * static_cast<std::int64_t>(size));
}

void BM_RawRead1MiB(benchmark::State& state) { rawReads(state, kLarge, 1); }
void BM_VolumeRead1MiB(benchmark::State& state) { volumeReads(state, kLarge, 1); }
void BM_RawRead4KiB(benchmark::State& state) { rawReads(state, kSmall, kSmallReads); }
void BM_VolumeRead4KiB(benchmark::State& state) { volumeReads(state, kSmall, kSmallReads); }

BENCHMARK(BM_RawRead1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeRead1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRead4KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeRead4KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // All arms run on one volume, channel and peer.
    Setting setting;
    Setting::shared = &setting;
    return VornexBench::RatioReporter::run(argc, argv,
                                           {{"BM_VolumeRead1MiB/real_time", "BM_RawRead1MiB/real_time"},
                                            {"BM_VolumeRead4KiB/real_time", "BM_RawRead4KiB/real_time"}});
}
