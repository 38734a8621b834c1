// The FUSE side of the broker's multi-process tests: discovers a volume and
// greets the advertiser through the endpoint it got. Usage:
//   BrokerClient discover DIR UUID
// DIR is the service directory. Sends "volume-discover" for UUID to the
// broker and prints "discovered" (or "failed" for {"Success": false}, or
// "error" when the connection ended without a reply); after "discovered" it
// connects to the endpoint, sends {"Operation": "hello", "Pid": its pid} and
// prints "greeting <Greeting>" (or "error").

#include <unistd.h>

#include <string>

#include "Platform/XPC/Connection.h"
#include "Support/Serve/Rendezvous.h"
#include "tests/support/BrokerDiscovery.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "discover") {
        return 2;
    }
    XPC::setServiceDirectory(argv[2]);
    const auto volume = VornexTest::parseUUID(argv[3]);
    if (!volume) {
        return 2;
    }
    const auto endpoint = VornexTest::discoverVolume(*volume);
    if (!endpoint) {
        return 0;
    }

    XPC::Object hello = XPC::Object::dictionary();
    hello.set("Operation", XPC::Object::string("hello"));
    hello.set("Pid", XPC::Object::int64(getpid()));
    const XPC::Object greeting = Serve::call(XPC::Connection::createFromEndpoint(*endpoint), hello);
    const std::string* text = greeting.get("Greeting").stringValue();
    VornexTest::printLine(text ? "greeting " + *text : "error");
    return 0;
}
