// The FUSE side of the broker's multi-process tests: discovers a volume and
// greets the advertiser through the endpoint it got. Usage:
//   BrokerClient discover DIR UUID
// DIR is the service directory. Sends "volume-discover" for UUID to the
// broker and prints "discovered" (or "failed" for {"Success": false}, or
// "error" when the connection ended without a reply); after "discovered" it
// connects to the endpoint, sends {"Operation": "hello", "Pid": its pid} and
// prints "greeting <Greeting>" (or "error").

#include <unistd.h>

#include <cstdio>
#include <string>

#include "FSModule/Broker/Parameters.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/XPC/Connection.h"
#include "tests/support/XPCCall.h"

namespace {

XPC::Object call(std::shared_ptr<XPC::Connection> connection, const XPC::Object& request) {
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    XPC::Object outcome = VornexTest::callAndWait(connection, request);
    connection->cancel();
    return outcome;
}

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "discover") {
        return 2;
    }
    XPC::setServiceDirectory(argv[2]);
    const auto volume = parseUUID(argv[3]);
    if (!volume) {
        return 2;
    }

    XPC::XPCDictionary request;
    request.set("Operation", "volume-discover");
    request.set("Volume", *volume);
    const XPC::Object reply =
        call(XPC::Connection::createMachService(ZKBroker::Parameters::machService), request.object());
    if (reply.errorKind()) {
        print("error");
        return 0;
    }
    if (reply.get("Success").boolValue() != true) {
        print("failed");
        return 0;
    }
    print("discovered");

    XPC::Object hello = XPC::Object::dictionary();
    hello.set("Operation", XPC::Object::string("hello"));
    hello.set("Pid", XPC::Object::int64(getpid()));
    const XPC::Object greeting = call(XPC::Connection::createFromEndpoint(reply.get("Endpoint")), hello);
    const std::string* text = greeting.get("Greeting").stringValue();
    print(text ? "greeting " + *text : "error");
    return 0;
}
