// Plays the FUSE peer with arbitrary bytes while requests are pending.
//
// Each input opens a channel over a real socket pair, starts one to four
// requests, and has the peer (tests/support FusePeer) write the input's bytes
// to the module. The bytes are framed as the channel will read them, and the
// unique id of some headers is pointed at a pending request so that replies,
// error replies and notifications are all reached. The peer then either
// closes its end or stays connected (possibly in the middle of a message)
// while the channel closes.
//
// Checks: nothing crashes, and every pending request ends, with a reply, a
// POSIX error or `Channel::Error::closed`; closing succeeds; the notification
// stream ends.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FSModule/Channel/Channel/Channel.h"
#include "FSModule/Channel/Channel/SocketTransportMedium.h"
#include "FusePeer.h"
#include "FuzzerSupport.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Logging/Logger.h"

using namespace ZKChannel;
using Concurrency::Task;
using Vornex::Testing::Bytes;
using Vornex::Testing::FusePeer;
using VornexFuzz::check;

namespace {

/// True for the ways a request may end.
bool endedProperly(const Concurrency::Result<Reply>& result) {
    if (result.isSuccess()) {
        return true;
    }
    try {
        std::rethrow_exception(result.exception());
    } catch (const Foundation::POSIXError&) {
        return true;
    } catch (const Channel::Error& error) {
        return error.value() == Channel::Error::closed;
    } catch (...) {
        return false;
    }
}

bool succeeded(const std::function<Task<void>()>& operation) {
    return Concurrency::runBlocking([&]() -> Task<bool> {
        try {
            co_await operation();
            co_return true;
        } catch (...) {
            co_return false;
        }
    });
}

/// The peer's output: the input's bytes framed as the channel reads them,
/// with some reply ids pointed at pending requests.
Bytes frame(FuzzedDataProvider& input, const std::vector<std::uint64_t>& pending) {
    Bytes out;
    while (input.remaining_bytes() > 0) {
        auto header = input.ConsumeBytes<std::byte>(sizeof(fuse_out_header));
        if (header.size() < sizeof(fuse_out_header)) {
            out.insert(out.end(), header.begin(), header.end());  // ends inside a header
            break;
        }
        fuse_out_header fields;
        std::memcpy(&fields, header.data(), sizeof fields);
        if (fields.unique % 4 != 3) {  // three in four: a pending request's id
            fields.unique = pending[(fields.unique / 4) % pending.size()];
            std::memcpy(header.data(), &fields, sizeof fields);
        }
        out.insert(out.end(), header.begin(), header.end());
        if (fields.len > sizeof(fuse_out_header)) {
            // Possibly fewer bytes than `len` promises: the stream then stops
            // inside this body.
            const auto body = input.ConsumeBytes<std::byte>(fields.len - sizeof(fuse_out_header));
            out.insert(out.end(), body.begin(), body.end());
        }
    }
    return out;
}

}  // namespace

// Defaults suited to a target whose coverage varies with thread timing; any
// flag given on the command line comes later and wins:
// - no entropic scheduling and no leak check after every new input, whose
//   bookkeeping grows with the noisy features and soon costs more than the
//   runs themselves (leaks are still checked at exit);
// - inputs of useful length from the start (a header alone is 16 bytes).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    VornexFuzz::startWith(argc, argv, {"-entropic=0", "-detect_leaks=0", "-len_control=0", "-max_len=512"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int requests = input.ConsumeIntegralInRange(1, 4);
    const bool peerCloses = input.ConsumeBool();

    FusePeer peer;
    auto channel = std::make_shared<Channel>(std::make_unique<SocketTransportMedium>(peer.takeModuleEnd()));
    check(succeeded([&] { return channel->open(); }), "open");

    std::vector<Concurrency::TaskHandle<Reply>> handles;
    std::vector<std::uint64_t> pending;
    for (int i = 0; i < requests; ++i) {
        handles.push_back(Concurrency::spawn([channel]() -> Task<Reply> {
            co_return co_await channel->process(Request(FUSE_GETATTR, 2, 0, 0, 0, Request::Part::managed<fuse_getattr_in>()));
        }));
        auto request = peer.receive();
        check(request.has_value(), "request written");
        pending.push_back(request->unique());
    }

    peer.sendRaw(frame(input, pending));
    if (peerCloses) {
        peer.close();
        // With the peer gone, every request ends without the channel closing.
        for (const auto& handle : handles) {
            check(endedProperly(handle.waitBlocking()), "request ended after the peer closed");
        }
    }
    check(succeeded([&] { return channel->close(); }), "close");
    for (const auto& handle : handles) {
        check(endedProperly(handle.waitBlocking()), "request ended after close");
    }
    auto notifications = channel->notifications().makeAsyncIterator();
    Concurrency::runBlocking([&]() -> Task<void> {
        for (;;) {
            auto next = co_await notifications.next();
            if (!next) {
                co_return;
            }
        }
    });
    return 0;
}
