// Listing a directory of 10,000 entries through the volume against the raw
// FUSE_READDIR round trips that listing needs, on the same channel and FUSE
// peer, measured in the same run.
//
// One iteration of each is one whole listing without attributes:
// - volume: `enumerateDirectory` from cookie 0 into a packer that takes every
//   entry (the module's whole path: item cast, the directory's lock, each
//   reply parsed entry by entry and packed);
// - raw: the same FUSE_READDIR requests (the same offsets, 10240 bytes each,
//   the last answered empty) sent one after another on the volume's channel,
//   the replies only counted.
// The peer answers from replies laid out once, so that its share is the
// same small copy in both. Reported: entries per second of each, and the
// ratio of their times per listing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

constexpr int kEntries = 10'000;
constexpr std::uint64_t kDirectoryNode = 50;
constexpr std::uint32_t kReaddirSize = 10240;

/// The directory's listing, laid out once: entry i has `off` i + 1.
class Listing {
public:
    Listing() {
        starts_.push_back(0);
        for (int i = 0; i < kEntries; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "entry-%05d", i);
            const Bytes entry = FuseFileSystem::dirent(1000 + static_cast<std::uint64_t>(i),
                                                       static_cast<std::uint64_t>(i) + 1, 8, name);
            bytes_.insert(bytes_.end(), entry.begin(), entry.end());
            starts_.push_back(bytes_.size());
        }
    }

    /// The reply to a FUSE_READDIR from `offset` for at most `size` bytes:
    /// the entries from `offset` on that fit whole.
    std::span<const std::byte> reply(std::uint64_t offset, std::uint32_t size) const {
        const std::uint64_t first = std::min<std::uint64_t>(offset, kEntries);
        return std::span(bytes_).subspan(starts_[first], starts_[end(first, size)] - starts_[first]);
    }

    /// The offsets of the FUSE_READDIRs of one whole listing, the last
    /// answered empty.
    std::vector<std::uint64_t> offsets() const {
        std::vector<std::uint64_t> offsets{0};
        while (offsets.back() < kEntries) {
            offsets.push_back(end(offsets.back(), kReaddirSize));
        }
        return offsets;
    }

private:
    std::uint64_t end(std::uint64_t first, std::uint32_t size) const {
        std::uint64_t last = first;
        while (last < kEntries && starts_[last + 1] - starts_[first] <= size) {
            ++last;
        }
        return last;
    }

    Bytes bytes_;
    std::vector<std::size_t> starts_;
};

/// A packer that takes every entry and only counts.
class CountingPacker final : public FSKit::FSDirectoryEntryPacker {
public:
    bool packEntry(const FSKit::FSFileName&, FSKit::FSItemType, FSKit::FSItemID, FSKit::FSDirectoryCookie,
                   const FSKit::FSItemAttributes*) override {
        ++count;
        return true;
    }
    std::size_t count = 0;
};

/// A volume mounted in this process whose FUSE peer is the test file system,
/// except that the directory of node 50 is answered from the listing.
class Setting {
public:
    Setting()
        : mounted_([this](FuseFileSystem& fileSystem, FusePeer& peer, const FuseRequest& request) {
            if (request.opcode() == FUSE_READDIR.rawValue && request.header.nodeid == kDirectoryNode) {
                const auto read = request.record<fuse_read_in>();
                peer.reply(request.unique(), listing_.reply(read.offset, read.size));
            } else {
                fileSystem.handle(peer, request);
            }
        }) {
        if (!volume()) {
            return;
        }
        mounted_.fileSystem().add(1, "big", kDirectoryNode, {.mode = 040755});
        auto root = Concurrency::runBlocking([&]() { return volume()->activate({}); });
        directory_ =
            Concurrency::runBlocking([&]() { return volume()->lookupItem(FSKit::FSFileName("big"), root); }).item;
        std::dynamic_pointer_cast<ZKFSModule::Item>(directory_)
            ->setFh(std::make_shared<ZKFSModule::Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 7, 0, 0));
    }

    /// The one setting of the run, made by main.
    static Setting* shared;

    const std::shared_ptr<Volume>& volume() const { return mounted_.volume(); }
    const VornexBench::StandaloneVolume& mounted() const { return mounted_; }
    const std::shared_ptr<FSKit::FSItem>& directory() const { return directory_; }
    const Listing& listing() const { return listing_; }

private:
    const Listing listing_;
    VornexBench::StandaloneVolume mounted_;
    std::shared_ptr<FSKit::FSItem> directory_;
};

Setting* Setting::shared = nullptr;

void BM_RawReaddirRoundTrips(benchmark::State& state) {
    auto& setting = *Setting::shared;
    if (!VornexBench::mountedFor(state, setting.mounted())) {
        return;
    }
    auto channel = setting.volume()->channel();
    const auto offsets = setting.listing().offsets();
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (const auto offset : offsets) {
                auto reply = co_await Volume::process(
                    *channel, Volume::request(FUSE_READDIR, kDirectoryNode,
                                              {Request::Part::managed<fuse_read_in>([offset](fuse_read_in& record) {
                                                  record.fh = 7;
                                                  record.offset = offset;
                                                  record.size = kReaddirSize;
                                              })}));
                benchmark::DoNotOptimize(reply.count());
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["round_trips"] = static_cast<double>(offsets.size());
}

void BM_VolumeEnumerateDirectory(benchmark::State& state) {
    auto& setting = *Setting::shared;
    if (!VornexBench::mountedFor(state, setting.mounted())) {
        return;
    }
    auto volume = setting.volume();
    for (auto _ : state) {
        auto packer = std::make_shared<CountingPacker>();
        Concurrency::runBlocking([&]() {
            return volume->enumerateDirectory(setting.directory(), FSKit::FSDirectoryCookieInitial,
                                              FSKit::FSDirectoryVerifierInitial, nullptr, packer);
        });
        if (packer->count != kEntries) {
            state.SkipWithError("the listing is not whole");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_RawReaddirRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeEnumerateDirectory)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Both arms run on one volume, channel and peer.
    Setting setting;
    Setting::shared = &setting;
    return VornexBench::RatioReporter::run(
        argc, argv, {{"BM_VolumeEnumerateDirectory/real_time", "BM_RawReaddirRoundTrips/real_time"}});
}
