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

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "Platform/XPC/Connection.h"

namespace {

XPC::Object call(const std::shared_ptr<XPC::Connection>& connection, const XPC::Object& request) {
    std::mutex mutex;
    std::condition_variable arrived;
    XPC::Object outcome;
    connection->sendMessageWithReply(request, [&](const XPC::Object& reply) {
        std::lock_guard lock(mutex);
        outcome = reply;
        arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return static_cast<bool>(outcome); });
    return outcome;
}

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
        print(call(service, request).type() == XPC::Type::dictionary ? "reply" : "error");
        return 0;
    }
    if (mode == "relay" && argc == 4) {
        const XPC::Object endpoint = call(service, operation("fetch")).get("Endpoint");
        service->cancel();
        if (!endpoint || endpoint.type() != XPC::Type::endpoint) {
            print("error");
            return 0;
        }
        auto first = activated(XPC::Connection::createFromEndpoint(endpoint));
        XPC::Object request = operation("hello");
        request.set("Pid", XPC::Object::int64(getpid()));
        const XPC::Object reply = call(first, request);
        const std::string* greeting = reply.get("Greeting").stringValue();
        print(greeting ? "reply " + *greeting : "error");
        return 0;
    }
    return 2;
}
