// The FUSE channel against a raw socket pair, measured in the same run.
//
// One peer thread answers on its end of an AF_UNIX stream socket pair: a
// FUSE_READ with a `fuse_read_in.size`-byte payload, anything else with a bare
// 16-byte header. The raw baseline is a single thread writing requests and
// reading replies directly on the other end; the channel runs the same
// requests through `Channel::process` over a `SocketTransportMedium`.
//
// Throughput: 1 MiB FUSE_READ replies, 8 requests in flight.
// Round trip: one small request answered with a 16-byte header, one at a time.
// At the end the channel's figures are printed as ratios of the raw ones
// (goal: throughput >= 85% of raw, round trip <= 1.5x raw).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Channel/Channel/Channel.h"
#include "FSModule/Channel/Channel/SocketTransportMedium.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Logging/Logger.h"
#include "support/RatioReporter.h"

namespace {

using namespace ZKChannel;
using Concurrency::Task;

constexpr std::uint32_t kReadSize = 1u << 20;
constexpr int kInFlight = 8;
constexpr int kReadsPerIteration = 64;

void readAll(int fd, void* buffer, std::size_t count) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t got = ::read(fd, bytes, count);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            throw std::runtime_error("end of stream");
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

/// Sends every part in full (MSG_NOSIGNAL); throws when the other end is gone.
void sendParts(int fd, std::vector<iovec> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("peer gone");
        }
        while (first < parts.size() && static_cast<std::size_t>(sent) >= parts[first].iov_len) {
            sent -= static_cast<ssize_t>(parts[first].iov_len);
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= static_cast<std::size_t>(sent);
        }
    }
}

/// The answering side: runs until the other end closes.
class Peer {
public:
    Peer() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair");
        }
        peer_ = ends[0];
        client_ = ends[1];
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        ::close(peer_);
        if (client_ >= 0) {
            ::close(client_);
        }
    }

    int client() const { return client_; }
    int takeClient() { return std::exchange(client_, -1); }

private:
    void run() {
        std::vector<char> payload(kReadSize, 'x');
        std::vector<char> body;
        try {
            for (;;) {
                fuse_in_header in{};
                readAll(peer_, &in, sizeof in);
                body.resize(in.len - sizeof in);
                readAll(peer_, body.data(), body.size());
                std::uint32_t size = 0;
                if (in.opcode == FUSE_READ.rawValue && body.size() >= sizeof(fuse_read_in)) {
                    fuse_read_in read{};
                    std::memcpy(&read, body.data(), sizeof read);
                    size = std::min(read.size, kReadSize);
                }
                fuse_out_header out{static_cast<std::uint32_t>(sizeof out + size), 0, in.unique};
                sendParts(peer_, {{&out, sizeof out}, {payload.data(), size}});
            }
        } catch (const std::exception&) {
        }
    }

    int peer_ = -1;
    int client_ = -1;
    std::thread thread_;
};

std::vector<char> rawRequest(std::uint64_t unique, fuse_opcode opcode) {
    std::vector<char> bytes(sizeof(fuse_in_header) + (opcode == FUSE_READ ? sizeof(fuse_read_in) : 0));
    fuse_in_header header{};
    header.len = static_cast<std::uint32_t>(bytes.size());
    header.opcode = opcode.rawValue;
    header.unique = unique;
    std::memcpy(bytes.data(), &header, sizeof header);
    if (opcode == FUSE_READ) {
        fuse_read_in read{};
        read.size = kReadSize;
        std::memcpy(bytes.data() + sizeof header, &read, sizeof read);
    }
    return bytes;
}

Request readRequest() {
    return Request(FUSE_READ, 2, 0, 0, 0, Request::Part::managed<fuse_read_in>([](fuse_read_in& read) {
                       read.size = kReadSize;
                   }));
}

void BM_RawThroughput(benchmark::State& state) {
    Peer peer;
    const int fd = peer.client();
    std::vector<char> buffer(kReadSize);
    std::uint64_t unique = 1;
    for (auto _ : state) {
        int sent = 0;
        for (; sent < kInFlight; ++sent) {
            auto request = rawRequest(unique++, FUSE_READ);
            sendParts(fd, {{request.data(), request.size()}});
        }
        for (int received = 0; received < kReadsPerIteration; ++received) {
            fuse_out_header header{};
            readAll(fd, &header, sizeof header);
            readAll(fd, buffer.data(), header.len - sizeof header);
            if (sent < kReadsPerIteration) {
                auto request = rawRequest(unique++, FUSE_READ);
                sendParts(fd, {{request.data(), request.size()}});
                ++sent;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kReadsPerIteration * std::int64_t{kReadSize});
}

void BM_RawRoundTrip(benchmark::State& state) {
    Peer peer;
    const int fd = peer.client();
    std::uint64_t unique = 1;
    for (auto _ : state) {
        auto request = rawRequest(unique++, FUSE_STATFS);
        sendParts(fd, {{request.data(), request.size()}});
        fuse_out_header header{};
        readAll(fd, &header, sizeof header);
    }
}

std::shared_ptr<Channel> openChannel(Peer& peer) {
    auto channel = std::make_shared<Channel>(std::make_unique<SocketTransportMedium>(peer.takeClient()));
    Concurrency::runBlocking([channel]() -> Task<void> { co_await channel->open(); });
    return channel;
}

void closeChannel(const std::shared_ptr<Channel>& channel) {
    Concurrency::runBlocking([channel]() -> Task<void> { co_await channel->close(); });
}

void BM_ChannelThroughput(benchmark::State& state) {
    Peer peer;
    auto channel = openChannel(peer);
    Concurrency::runBlocking([&]() -> Task<void> {
        for (auto _ : state) {
            std::vector<Concurrency::TaskHandle<void>> readers;
            for (int r = 0; r < kInFlight; ++r) {
                readers.push_back(Concurrency::spawn([channel]() -> Task<void> {
                    for (int i = 0; i < kReadsPerIteration / kInFlight; ++i) {
                        auto reply = co_await channel->process(readRequest());
                        benchmark::DoNotOptimize(reply.count());
                    }
                }));
            }
            for (auto& reader : readers) {
                co_await reader.value();
            }
        }
    });
    state.SetBytesProcessed(state.iterations() * kReadsPerIteration * std::int64_t{kReadSize});
    closeChannel(channel);
}

void BM_ChannelRoundTrip(benchmark::State& state) {
    Peer peer;
    auto channel = openChannel(peer);
    Concurrency::runBlocking([&]() -> Task<void> {
        for (auto _ : state) {
            auto reply = co_await channel->process(Request::statfs());
            benchmark::DoNotOptimize(reply.count());
        }
    });
    closeChannel(channel);
}

/// A medium that answers every request at once, in the writer's thread, with
/// a bare header: what remains of a round trip is the channel's own work.
class EchoMedium final : public ChannelTransportMedium {
public:
    void activate(ReadHandler readHandler) override { handler_ = std::move(readHandler); }
    Task<void> write(DiscontiguousData data) override {
        const auto in = data.withUnsafeValue<fuse_in_header>(0, [](const fuse_in_header& value) { return value; });
        fuse_out_header out{sizeof(fuse_out_header), 0, in.unique};
        // Delivered from the writer's own thread, which has its own work.
        handler_(ReadResult::success(DiscontiguousData(Data(std::as_bytes(std::span(&out, 1))))), DeliveringThread::busy);
        co_return;
    }
    void shutDown() override {}
    Task<void> deactivate() override { co_return; }

private:
    ReadHandler handler_;
};

void BM_ChannelWithoutTransport(benchmark::State& state) {
    auto channel = std::make_shared<Channel>(std::make_unique<EchoMedium>());
    Concurrency::runBlocking([channel]() -> Task<void> { co_await channel->open(); });
    Concurrency::runBlocking([&]() -> Task<void> {
        for (auto _ : state) {
            auto reply = co_await channel->process(Request::statfs());
            benchmark::DoNotOptimize(reply.count());
        }
    });
    closeChannel(channel);
}

// Each is run several times, the runs of all four interleaved at random;
// the ratios use the medians, which a machine busy with other work disturbs
// least.
constexpr int kRepetitions = 5;
BENCHMARK(BM_RawThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly();
BENCHMARK(BM_ChannelThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly();
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly();
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly();
// Not part of the ratios: the channel's own share of a round trip.
BENCHMARK(BM_ChannelWithoutTransport)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly();

/// The channel's figures as shares of the raw ones, against their goals.
void printGoals(const VornexBench::RatioReporter& reporter) {
    const auto ratio = [&](const char* channel, const char* raw) {
        const double c = reporter.perIteration(channel);
        const double r = reporter.perIteration(raw);
        return c > 0 && r > 0 ? r / c : 0.0;
    };
    // Same bytes per iteration: throughput ratio = raw time / channel time.
    const double throughput = ratio("BM_ChannelThroughput/repeats:5/real_time", "BM_RawThroughput/repeats:5/real_time");
    const double latency = ratio("BM_ChannelRoundTrip/repeats:5/real_time", "BM_RawRoundTrip/repeats:5/real_time");
    std::printf("channel throughput: %.1f%% of raw (goal >= 85%%)\n", throughput * 100);
    std::printf("channel round trip: %.2fx raw (goal <= 1.5x)\n", latency > 0 ? 1 / latency : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    // "socket closed" lines would interleave with the table.
    struct Silent : Logging::Sink {
        void write(const Logging::Record&) override {}
    };
    Logging::setSink(std::make_shared<Silent>());
    return VornexBench::RatioReporter::run(argc, argv, {}, printGoals);
}
