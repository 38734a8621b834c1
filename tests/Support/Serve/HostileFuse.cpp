// A FUSE server that misbehaves, for `vornex-serve --exec`: it answers as the
// in-memory test file system (tests/support/FuseFileSystem.h, whose root is a
// directory) on the FUSE socket FD, except as MODE says. Usage:
//   HostileFuse FD stall-at-write
//       stops reading its socket as soon as the header of a FUSE_WRITE has
//       come: the rest of the request stays in the socket, so the module's
//       write blocks; prints "stalled", then waits until the module has
//       ended the connection
//   HostileFuse FD chaos
//       answers FUSE_INIT and the first FUSE_STATFS (the mount's) properly,
//       then every later answer in turn: properly, with an error number no
//       errno has, with half its payload, with 64 KiB more than its payload,
//       after the next answer, twice, or never
// Prints "request OPCODE" for every request and "end" once the module has
// closed its end.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/BrokerDiscovery.h"
#include "tests/support/FuseFileSystem.h"
#include "tests/support/Mailbox.h"

namespace {

using Vornex::Testing::Bytes;
using Vornex::Testing::FuseFileSystem;
using Vornex::Testing::FusePeer;
using Vornex::Testing::FuseRequest;
using Vornex::Testing::Mailbox;
using VornexTest::printLine;
namespace Wire = ZKChannel;

/// Reads exactly `count` bytes; false at end of stream or on an error.
bool readExactly(int descriptor, std::byte* into, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::read(descriptor, into, count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<Wire::fuse_in_header> readHeader(int descriptor) {
    Wire::fuse_in_header header{};
    if (!readExactly(descriptor, reinterpret_cast<std::byte*>(&header), sizeof header) ||
        header.len < sizeof header) {
        return std::nullopt;
    }
    return header;
}

void writeAll(int descriptor, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;  // the module is gone; the read loop sees it next
        }
        sent += static_cast<std::size_t>(wrote);
    }
}

/// The answers the file system gives, caught on a socket pair of our own
/// (a reader thread empties it, so an answer of any size fits), so that
/// they can be spoilt before they go to the module.
class Answers {
public:
    Answers() : caughtEnd_(peer_.takeModuleEnd()), reader_([this] { read(); }) {}
    ~Answers() {
        ::shutdown(caughtEnd_, SHUT_RDWR);
        reader_.join();
        ::close(caughtEnd_);
    }

    /// The answer `fileSystem` gives to `request` (header and payload), or
    /// nothing when it gives none.
    std::optional<Bytes> of(FuseFileSystem& fileSystem, const FuseRequest& request) {
        fileSystem.handle(peer_, request);
        const auto opcode = request.opcode();
        if (opcode == Wire::FUSE_FORGET.rawValue || opcode == 42 /* FUSE_BATCH_FORGET */) {
            return std::nullopt;
        }
        return caught_.take(std::chrono::seconds(5));
    }

private:
    void read() {
        for (;;) {
            Wire::fuse_out_header header{};
            if (!readExactly(caughtEnd_, reinterpret_cast<std::byte*>(&header), sizeof header)) {
                return;
            }
            Bytes message(std::max<std::size_t>(header.len, sizeof header));
            std::memcpy(message.data(), &header, sizeof header);
            if (!readExactly(caughtEnd_, message.data() + sizeof header, message.size() - sizeof header)) {
                return;
            }
            caught_.put(std::move(message));
        }
    }

    FusePeer peer_;
    const int caughtEnd_;
    Mailbox<Bytes> caught_;
    std::thread reader_;
};

Wire::fuse_out_header headerOf(const Bytes& message) {
    Wire::fuse_out_header header{};
    std::memcpy(&header, message.data(), sizeof header);
    return header;
}

Bytes withHeader(Bytes message, const Wire::fuse_out_header& header) {
    std::memcpy(message.data(), &header, sizeof header);
    return message;
}

/// Sends `answer` to the module, spoilt as the `count`th answer of chaos is.
void sendSpoilt(int descriptor, Bytes answer, std::size_t count, std::optional<Bytes>& held) {
    auto header = headerOf(answer);
    const std::size_t payload = answer.size() - sizeof header;
    std::optional<Bytes> release = std::move(held);
    held.reset();
    switch (count % 7) {
        case 0: writeAll(descriptor, answer); break;
        case 1:
            header.error = -100000;
            writeAll(descriptor, withHeader(std::move(answer), header));
            break;
        case 2:
            header.len = static_cast<std::uint32_t>(sizeof header + payload / 2);
            answer.resize(header.len);
            writeAll(descriptor, withHeader(std::move(answer), header));
            break;
        case 3:
            header.len += 64 * 1024;
            answer.resize(header.len);
            writeAll(descriptor, withHeader(std::move(answer), header));
            break;
        case 4: held = std::move(answer); break;
        case 5:
            writeAll(descriptor, answer);
            writeAll(descriptor, answer);
            break;
        case 6: break;  // never sent
    }
    if (release) {
        writeAll(descriptor, *release);
    }
}

/// Waits until the module has ended the connection, reading nothing.
void waitForHangUp(int descriptor) {
    pollfd entry{descriptor, POLLRDHUP, 0};
    while (::poll(&entry, 1, -1) < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
    }
}

int serve(int descriptor, const std::string& mode) {
    FuseFileSystem::Settings settings;
    settings.record = false;
    FuseFileSystem fileSystem(settings);
    Wire::fuse_attr root{};
    root.mode = 0040755;
    root.nlink = 2;
    fileSystem.setAttributes(1, root);
    const bool chaos = mode == "chaos";
    std::optional<Answers> answers;
    if (chaos) {
        answers.emplace();
    }
    FusePeer peer(descriptor);
    bool mounted = false;  // the mount's first FUSE_STATFS is answered
    std::size_t spoilt = 0;
    std::optional<Bytes> held;
    for (;;) {
        const auto header = readHeader(descriptor);
        if (!header) {
            break;
        }
        printLine("request " + std::to_string(header->opcode));
        if (mode == "stall-at-write" && header->opcode == Wire::FUSE_WRITE.rawValue) {
            printLine("stalled");
            waitForHangUp(descriptor);
            break;
        }
        FuseRequest request{*header, Bytes(header->len - sizeof *header)};
        if (!readExactly(descriptor, request.body.data(), request.body.size())) {
            break;
        }
        if (!chaos) {
            fileSystem.handle(peer, request);
            continue;
        }
        auto answer = answers->of(fileSystem, request);
        if (!answer) {
            continue;
        }
        if (!mounted) {
            mounted = header->opcode == Wire::FUSE_STATFS.rawValue;
            writeAll(descriptor, *answer);
            continue;
        }
        sendSpoilt(descriptor, std::move(*answer), spoilt++, held);
    }
    printLine("end");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: HostileFuse FD stall-at-write|chaos\n");
        return 2;
    }
    const std::string mode = argv[2];
    if (mode != "stall-at-write" && mode != "chaos") {
        std::fprintf(stderr, "HostileFuse: unknown mode '%s'\n", mode.c_str());
        return 2;
    }
    return serve(std::stoi(argv[1]), mode);
}
