// The FUSE side of one volume, as the product's FUSE library plays it: asks
// the broker for the volume, connects to the endpoint it gets, asks for a
// socket channel and serves the module's FUSE requests from a small
// in-memory file system. Usage:
//   FuseProcess DIR UUID [option...]
// DIR is the service directory. Options:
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

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FSModule/Broker/Parameters.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/XPCArray.h"
#include "tests/support/FuseFileSystem.h"
#include "tests/support/XPCCall.h"

namespace {

using Vornex::Testing::FuseFileSystem;
using Vornex::Testing::FusePeer;

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

XPC::Object call(std::shared_ptr<XPC::Connection> connection, const XPC::Object& request) {
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    XPC::Object outcome = VornexTest::callAndWait(connection, request);
    connection->cancel();
    return outcome;
}

std::optional<Foundation::UUID> parseUUID(const std::string& text) {
    Foundation::UUID::Bytes bytes{};
    std::size_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') {
            continue;
        }
        if (i + 1 >= text.size() || index == bytes.size()) {
            return std::nullopt;
        }
        bytes[index++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
        ++i;
    }
    return index == bytes.size() ? std::optional(Foundation::UUID(bytes)) : std::nullopt;
}

struct Entry {
    std::uint64_t parent;
    std::string name;
    std::uint64_t node;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    XPC::setServiceDirectory(argv[1]);
    const auto volume = parseUUID(argv[2]);
    if (!volume) {
        return 2;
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

    XPC::XPCDictionary discover;
    discover.set("Operation", "volume-discover");
    discover.set("Volume", *volume);
    const XPC::Object found =
        call(XPC::Connection::createMachService(ZKBroker::Parameters::machService), discover.object());
    if (found.errorKind()) {
        print("error");
        return 0;
    }
    if (found.get("Success").boolValue() != true) {
        print("failed");
        return 0;
    }
    print("discovered");

    auto connection = XPC::Connection::createFromEndpoint(found.get("Endpoint"));
    if (hangUp) {
        connection->setEventHandler([](const XPC::Object&) {});
        connection->activate();
        connection->cancel();  // gone without a word
        print("hung up");
        ::pause();  // until the test ends it
        return 0;
    }
    XPC::XPCDictionary request;
    if (sendOptions) {
        XPC::XPCArray options;
        options.append(XPC::Object::string("allow_other"));
        options.append(XPC::Object::string("fsname=memory"));
        request.set("Options", options);
    }
    request.set("ChannelType", channelType);
    const XPC::Object reply = call(connection, request.object());
    const int descriptor = reply.get("FileHandle").dupFileDescriptor();
    if (descriptor < 0) {
        print("no reply");
        return 0;
    }
    print("handle");

    FuseFileSystem fileSystem(settings);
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
            print("request " + std::to_string(received->opcode()) + " " + std::to_string(received->header.nodeid));
            fileSystem.handle(peer, *received);
        }
    } catch (const std::exception&) {
        // Closed at FUSE_INIT on purpose, or the module went away mid-message.
    }
    print("end");
    return 0;
}
