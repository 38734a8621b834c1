// The FUSE side of one volume, as the product's FUSE library plays it: asks
// the broker for the volume, connects to the endpoint it gets, asks for a
// socket channel and serves the module's FUSE requests from a small
// in-memory file system. Usage:
//   FuseProcess DIR UUID [option...]
//   FuseProcess --serve-fd FD [option...]
// DIR is the service directory. With --serve-fd it serves the FUSE socket it
// was given on descriptor FD (vornex-serve --exec) instead. Options:
//   --channel-type TEXT   the "ChannelType" sent (default "Socket")
//   --no-options          sends no "Options"
//   --hang-up             connects to the endpoint and leaves without asking
//                         (then waits to be killed)
//   --init MAJOR.MINOR    the version FUSE_INIT answers (default 7.19)
//   --init-flags HEX      the flags FUSE_INIT answers (default 0)
//   --short-init          answers FUSE_INIT with a record too short
//   --close-at-init       closes its socket instead of answering FUSE_INIT
//   --fail-destroy        answers FUSE_DESTROY with EIO
//   --entry PARENT NAME NODE   a name the file system resolves
// Prints, one line each: "discovered" (or "failed" for {"Success": false},
// "error" when the broker's connection ended without a reply); "handle" once
// it has its socket (or "no reply" when the module ended the request without
// one); "request OPCODE NODE" for every FUSE request; "end" when the module
// closed the socket.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/XPC/Connection.h"
#include "Support/Serve/Rendezvous.h"
#include "tests/support/BrokerDiscovery.h"
#include "tests/support/FuseFileSystem.h"

namespace {

using Vornex::Testing::FuseFileSystem;
using Vornex::Testing::FusePeer;

using VornexTest::printLine;

struct Entry {
    std::uint64_t parent;
    std::string name;
    std::uint64_t node;
};

/// Serves the in-memory file system on the FUSE socket `descriptor` until the
/// module closes it.
int serve(int descriptor, const FuseFileSystem::Settings& settings, const std::vector<Entry>& entries) {
    FuseFileSystem fileSystem(settings);
    // The root is a directory, so that a kernel mount can open and list it.
    ZKChannel::fuse_attr root{};
    root.mode = 0040755;
    root.nlink = 2;
    fileSystem.setAttributes(1, root);
    for (const auto& entry : entries) {
        fileSystem.add(entry.parent, entry.name, entry.node);
    }
    FusePeer peer(descriptor);
    try {
        for (;;) {
            auto received = peer.receive(std::chrono::hours(24));
            if (!received) {
                break;
            }
            printLine("request " + std::to_string(received->opcode()) + " " + std::to_string(received->header.nodeid));
            fileSystem.handle(peer, *received);
        }
    } catch (const std::exception&) {
        // Closed at FUSE_INIT on purpose, or the module went away mid-message.
    }
    printLine("end");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const bool given = std::string(argv[1]) == "--serve-fd";
    std::optional<Foundation::UUID> volume;
    if (!given) {
        XPC::setServiceDirectory(argv[1]);
        volume = VornexTest::parseUUID(argv[2]);
        if (!volume) {
            return 2;
        }
    }
    std::string channelType = "Socket";
    bool sendOptions = true;
    bool hangUp = false;
    FuseFileSystem::Settings settings;
    std::vector<Entry> entries;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--channel-type" && hasValue) {
            channelType = argv[++i];
        } else if (option == "--no-options") {
            sendOptions = false;
        } else if (option == "--hang-up") {
            hangUp = true;
        } else if (option == "--init" && hasValue) {
            const std::string version = argv[++i];
            const auto dot = version.find('.');
            settings.major = static_cast<std::uint32_t>(std::stoul(version.substr(0, dot)));
            settings.minor = static_cast<std::uint32_t>(std::stoul(version.substr(dot + 1)));
        } else if (option == "--init-flags" && hasValue) {
            settings.initFlags = static_cast<std::uint32_t>(std::stoul(argv[++i], nullptr, 16));
        } else if (option == "--short-init") {
            settings.shortInit = true;
        } else if (option == "--close-at-init") {
            settings.closeAtInit = true;
        } else if (option == "--fail-destroy") {
            settings.failDestroy = true;
        } else if (option == "--entry" && i + 3 < argc) {
            entries.push_back({std::stoull(argv[i + 1]), argv[i + 2], std::stoull(argv[i + 3])});
            i += 3;
        } else {
            return 2;
        }
    }

    if (given) {
        printLine("handle");
        return serve(std::stoi(argv[2]), settings, entries);
    }
    const auto endpoint = VornexTest::discoverVolume(*volume);
    if (!endpoint) {
        return 0;
    }

    if (hangUp) {
        auto connection = XPC::Connection::createFromEndpoint(*endpoint);
        connection->setEventHandler([](const XPC::Object&) {});
        connection->activate();
        connection->cancel();  // gone without a word
        printLine("hung up");
        ::pause();  // until the test ends it
        return 0;
    }
    std::optional<std::vector<std::string>> options;
    if (sendOptions) {
        options = std::vector<std::string>{"allow_other", "fsname=memory"};
    }
    std::string why;
    const int descriptor = Serve::requestChannel(*endpoint, Serve::channelRequest(options, channelType), why);
    if (descriptor < 0) {
        printLine("no reply");
        return 0;
    }
    printLine("handle");
    return serve(descriptor, settings, entries);
}
