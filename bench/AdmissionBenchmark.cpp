// What admitting a peer costs, against the raw cost of the connection it is
// made on.
//
// The peer is this very process, at the other end of a socket pair: what
// admission reads about a process (its executable, the status of every
// thread, its environment and its maps) is read from /proc the same way
// whatever the process. The process carries the product application's
// identity, so it meets the requirement and is admitted. The threads
// argument is how many threads the peer has while it is admitted (idle
// ones, as a client's worker pool is); a thread's status is read for each.
// The baseline is one new connection on a listening AF_UNIX socket: connect,
// accept, one small message each way, close.
// The process watch is started first, as a service starts it, so that what
// only a tracer or an exec changes is read once per process; the label says
// whether it works here ("watched") or every admission reads everything
// ("unwatched").

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CodeSigning/Admission.h"
#include "Platform/CodeSigning/PeerProcess.h"
#include "Platform/CodeSigning/ProcessIntegrity.h"
#include "Platform/CodeSigning/ProcessWatch.h"
#include "Platform/CodeSigning/Requirement.h"
#include "support/RatioReporter.h"

namespace {

/// `count` threads that wait until the object is destroyed.
class IdleThreads {
public:
    explicit IdleThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                done_.wait(lock, [&] { return stop_; });
            });
        }
    }
    ~IdleThreads() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        done_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

/// A socket pair whose other end is this process.
struct Pair {
    Pair() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            std::abort();
        }
    }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

const CodeSigning::Requirement& requirement() {
    static const auto parsed = CodeSigning::Requirement::parse(
        R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and identifier "com.orvane.vornex.app")");
    return *parsed;
}

const char* watchLabel() {
    return CodeSigning::ProcessWatch::state() == CodeSigning::ProcessWatch::State::proven ? "watched" : "unwatched";
}

void BM_AdmitPeer(benchmark::State& state) {
    const IdleThreads idle(static_cast<int>(state.range(0)) - 1);
    const Pair pair;
    state.SetLabel(watchLabel());
    for (auto _ : state) {
        if (!CodeSigning::admitPeer(requirement(), pair.fds[0], getpid())) {
            state.SkipWithError("this process was not admitted (the benchmark needs root and an anchored build)");
            break;
        }
    }
}
BENCHMARK(BM_AdmitPeer)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunsOnlyAnchoredCode(benchmark::State& state) {
    const IdleThreads idle(static_cast<int>(state.range(0)) - 1);
    const Pair pair;
    const auto process = CodeSigning::PeerProcess::ofSocket(pair.fds[0]);
    state.SetLabel(watchLabel());
    for (auto _ : state) {
        if (!process || !CodeSigning::runsOnlyAnchoredCode(*process)) {
            state.SkipWithError("this process does not run only anchored code");
            break;
        }
    }
}
BENCHMARK(BM_RunsOnlyAnchoredCode)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NewConnection(benchmark::State& state) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("admission-bench." + std::to_string(getpid()))).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    char byte = 0;
    for (auto _ : state) {
        const int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0 || send(client, &byte, 1, 0) != 1 || recv(server, &byte, 1, 0) != 1 ||
            send(server, &byte, 1, 0) != 1 || recv(client, &byte, 1, 0) != 1) {
            state.SkipWithError("the exchange failed");
            break;
        }
        close(server);
        close(client);
    }
    close(listener);
    unlink(path.c_str());
}
BENCHMARK(BM_NewConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    CodeSigning::ProcessWatch::start();
    CodeSigning::ProcessWatch::waitForTrial(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return VornexBench::RatioReporter::run(argc, argv,
                                           {{"BM_AdmitPeer/1/real_time", "BM_NewConnection/real_time"},
                                            {"BM_AdmitPeer/64/real_time", "BM_NewConnection/real_time"}});
}
