// A client program for the multi-process tests of the operation server.
// Usage:
//   OperationClient record DIR NAME TAG
//       sends {"Operation": "record", "Tag": TAG} to the Mach service NAME;
//       prints "reply" or "error"
//   OperationClient relay DIR NAME
//       fetches "Endpoint" from the Mach service NAME, connects to it and
//       sends {"Operation": "hello", "Pid": its pid}; prints
//       "reply <Greeting>" or "error"
// DIR is the service directory.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Platform/XPC/Connection.h"
#include "tests/support/XPCCall.h"

namespace {

using VornexTest::callAndWait;

std::shared_ptr<XPC::Connection> activated(std::shared_ptr<XPC::Connection> connection) {
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    return connection;
}

XPC::Object operation(const char* name) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string(name));
    return request;
}

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const std::string mode = argv[1];
    XPC::setServiceDirectory(argv[2]);
    auto service = activated(XPC::Connection::createMachService(argv[3]));

    if (mode == "record" && argc == 5) {
        XPC::Object request = operation("record");
        request.set("Tag", XPC::Object::string(argv[4]));
        print(callAndWait(service, request).type() == XPC::Type::dictionary ? "reply" : "error");
        return 0;
    }
    if (mode == "relay" && argc == 4) {
        const XPC::Object endpoint = callAndWait(service, operation("fetch")).get("Endpoint");
        service->cancel();
        if (!endpoint || endpoint.type() != XPC::Type::endpoint) {
            print("error");
            return 0;
        }
        auto first = activated(XPC::Connection::createFromEndpoint(endpoint));
        XPC::Object request = operation("hello");
        request.set("Pid", XPC::Object::int64(getpid()));
        const XPC::Object reply = callAndWait(first, request);
        const std::string* greeting = reply.get("Greeting").stringValue();
        print(greeting ? "reply " + *greeting : "error");
        return 0;
    }
    return 2;
}
