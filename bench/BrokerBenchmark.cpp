// The broker program's rendezvous against the raw XPC request round trip to
// the same program, measured in the same run.
//
// The real broker runs in a service directory of the benchmark's own. One
// iteration of the pairs benchmark sends 64 advertisements and 64 discoveries
// for 64 distinct volumes at once (each request on a connection of its own,
// as the module and the FUSE side send them) and waits for all 128 replies;
// the advertised object is the endpoint of a listener of this process. The
// baseline sends 128 "version" requests the same way, so the difference is
// what pairing costs. A single "version" round trip is measured as well. At
// the end the pairs' time per iteration is printed as a ratio of the 128
// requests'; pairs per second are in the "pairs/s" counter.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Broker/Parameters.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/XPCDictionary.h"
#include "support/BrokerProgram.h"
#include "support/RatioReporter.h"

extern char** environ;

namespace {

constexpr int kPairs = 64;

using Broker = VornexBench::BrokerProgram;

/// Counts replies; `wait` returns once all expected ones came, and tells
/// whether every one was a dictionary with "Success" true (or "Version").
class Replies {
public:
    explicit Replies(int expected) : remaining_(expected) {}

    void arrived(const XPC::Object& reply) {
        const bool good = reply.type() == XPC::Type::dictionary &&
                          (reply.get("Success").boolValue() == true || reply.get("Version").int64Value());
        std::lock_guard lock(mutex_);
        allGood_ = allGood_ && good;
        if (--remaining_ == 0) {
            done_.notify_all();
        }
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return remaining_ == 0; });
        return allGood_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int remaining_;
    bool allGood_ = true;
};

/// Sends `message` to the broker on a new connection; the reply goes to
/// `replies`. The connection lives until the broker ends it after replying.
void send(const XPC::Object& message, const std::shared_ptr<Replies>& replies) {
    auto connection = XPC::Connection::createMachService(ZKBroker::Parameters::machService);
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    connection->sendMessageWithReply(message, [replies, connection](const XPC::Object& reply) {
        replies->arrived(reply);
        connection->cancel();
    });
}

XPC::Object versionRequest() {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string("version"));
    return request;
}

void BM_BrokerPairs(benchmark::State& state) {
    auto listener = XPC::Connection::createAnonymousListener();
    listener->setEventHandler([](const XPC::Object&) {});
    listener->activate();
    const XPC::Object endpoint = listener->createEndpoint();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<XPC::Object> advertisements;
        std::vector<XPC::Object> discoveries;
        for (int i = 0; i < kPairs; ++i) {
            const Foundation::UUID volume;
            XPC::XPCDictionary advertisement;
            advertisement.set("Operation", "volume-advertise");
            advertisement.set("Volume", volume);
            advertisement.set("Endpoint", endpoint);
            advertisements.push_back(advertisement.object());
            XPC::XPCDictionary discovery;
            discovery.set("Operation", "volume-discover");
            discovery.set("Volume", volume);
            discoveries.push_back(discovery.object());
        }
        auto replies = std::make_shared<Replies>(2 * kPairs);
        state.ResumeTiming();
        for (int i = 0; i < kPairs; ++i) {
            send(advertisements[i], replies);
            send(discoveries[i], replies);
        }
        if (!replies->wait()) {
            state.SkipWithError("a rendezvous failed");
            break;
        }
    }
    listener->cancel();
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPairs,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrokerPairs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VersionRequests(benchmark::State& state) {
    const XPC::Object request = versionRequest();
    for (auto _ : state) {
        auto replies = std::make_shared<Replies>(2 * kPairs);
        for (int i = 0; i < 2 * kPairs; ++i) {
            send(request, replies);
        }
        if (!replies->wait()) {
            state.SkipWithError("a version request failed");
            break;
        }
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * kPairs,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VersionRequests)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VersionRoundTrip(benchmark::State& state) {
    const XPC::Object request = versionRequest();
    for (auto _ : state) {
        auto replies = std::make_shared<Replies>(1);
        send(request, replies);
        if (!replies->wait()) {
            state.SkipWithError("the version request failed");
            break;
        }
    }
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const Broker running;
    return VornexBench::RatioReporter::run(argc, argv,
                                           {{"BM_BrokerPairs/real_time", "BM_VersionRequests/real_time"}});
}
