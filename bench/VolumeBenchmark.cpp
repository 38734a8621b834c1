// The volume against the transports under it, measured in the same run.
//
// Lookup: one iteration is 64 lookups, one after another, of a name whose
// item is already in the store (the module's whole path: item cast, the
// directory's lock, FUSE_LOOKUP through the channel, the reply parsed, the
// store's lookup) against 64 raw channel round trips of the same request and
// reply sizes. Both talk to the same in-memory FUSE file system, which
// answers at once on a thread of its own. Goal: at most 1.3x.
//
// Mount handshake: one iteration is one whole hand-over through the real
// broker program (advertise, discover, the channel request on the module's
// listener, the channel made and closed) against the three raw XPC round
// trips it is made of, each on a connection of its own: two "version"
// requests to the same broker and one request to a listener of this process
// through its endpoint. The broker's own share of the difference is in the
// broker benchmark.

#include <benchmark/benchmark.h>

#include <memory>

#include "FSModule/FSModule/Volume.h"
#include "support/BrokerProgram.h"
#include "support/RatioReporter.h"
#include "support/VolumeBench.h"
#include "tests/support/XPCCall.h"

namespace {

using ZKFSModule::Volume;
using namespace ZKChannel;

constexpr int kLookups = 64;

void BM_ChannelLookupRoundTrip(benchmark::State& state) {
    const VornexBench::RawChannel channel([](auto& fileSystem) { fileSystem.add(1, "file", 4); });
    const FSKit::FSFileName name("file");
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < kLookups; ++i) {
                auto reply = co_await channel->process(Volume::request(FUSE_LOOKUP, 1, Volume::name(name)));
                benchmark::DoNotOptimize(reply.count());
            }
        });
    }
}

void BM_VolumeLookupInStore(benchmark::State& state) {
    VornexBench::StandaloneVolume mounted;
    if (!VornexBench::mountedFor(state, mounted)) {
        return;
    }
    mounted.fileSystem().add(1, "file", 4);
    auto volume = mounted.volume();
    auto root = Concurrency::runBlocking([volume]() { return volume->activate({}); });
    const FSKit::FSFileName name("file");
    (void)Concurrency::runBlocking([&]() { return volume->lookupItem(name, root); });
    for (auto _ : state) {
        Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
            for (int i = 0; i < kLookups; ++i) {
                auto found = co_await volume->lookupItem(name, root);
                benchmark::DoNotOptimize(found.item.get());
            }
        });
    }
}

/// One request on a new connection to `connection`'s service, waited for.
bool roundTrip(std::shared_ptr<XPC::Connection> connection, const XPC::Object& request) {
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    const XPC::Object reply = VornexTest::callAndWait(connection, request);
    connection->cancel();
    return reply.type() == XPC::Type::dictionary;
}

void BM_RawXPCRoundTrips(benchmark::State& state) {
    const VornexBench::BrokerProgram broker;
    // A listener of this process that answers every request, as the module's does.
    auto listener = XPC::Connection::createAnonymousListener();
    listener->setEventHandler([](const XPC::Object& event) {
        if (auto peer = event.connectionValue()) {
            peer->setEventHandler([weak = std::weak_ptr(peer)](const XPC::Object& message) {
                auto peer = weak.lock();
                if (peer && message.type() == XPC::Type::dictionary) {
                    peer->sendMessage(XPC::Object::createReply(message));
                    peer->cancel();
                }
            });
            peer->activate();
        }
    });
    listener->activate();
    const XPC::Object endpoint = listener->createEndpoint();
    XPC::Object version = XPC::Object::dictionary();
    version.set("Operation", XPC::Object::string("version"));
    for (auto _ : state) {
        bool good = roundTrip(XPC::Connection::createMachService(ZKBroker::Parameters::machService), version);
        good = roundTrip(XPC::Connection::createMachService(ZKBroker::Parameters::machService), version) && good;
        good = roundTrip(XPC::Connection::createFromEndpoint(endpoint), ZKFSModule::Testing::channelRequest()) && good;
        if (!good) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    listener->cancel();
}

void BM_MountHandshake(benchmark::State& state) {
    const VornexBench::BrokerProgram broker;
    for (auto _ : state) {
        const Foundation::UUID volume;
        ZKFSModule::Testing::Connecting connecting(volume);
        XPC::XPCDictionary discover;
        discover.set("Operation", "volume-discover");
        discover.set("Volume", volume);
        auto connection = XPC::Connection::createMachService(ZKBroker::Parameters::machService);
        connection->setEventHandler([](const XPC::Object&) {});
        connection->activate();
        const XPC::Object found = VornexTest::callAndWait(connection, discover.object());
        connection->cancel();
        const XPC::Object reply = ZKFSModule::Testing::askForChannel(found.get("Endpoint"));
        const auto outcome = connecting.outcome();
        if (!outcome.channel || reply.type() != XPC::Type::dictionary) {
            state.SkipWithError(("hand-over failed: " + outcome.error).c_str());
            break;
        }
        Concurrency::runBlocking([channel = outcome.channel]() -> Concurrency::Task<void> {
            co_await channel->open();
            co_await channel->close();
        });
    }
}

BENCHMARK(BM_ChannelLookupRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeLookupInStore)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawXPCRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MountHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return VornexBench::RatioReporter::run(argc, argv,
                                           {{"BM_VolumeLookupInStore/real_time", "BM_ChannelLookupRoundTrip/real_time"},
                                            {"BM_MountHandshake/real_time", "BM_RawXPCRoundTrips/real_time"}});
}
