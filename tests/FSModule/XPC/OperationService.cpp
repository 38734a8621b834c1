// A service program built on the operation server, for the multi-process
// tests. Usage:
//   OperationService launch DIR NAME REQUIREMENT [--trust-owner]
//       a launch-service server on the Mach service NAME (with "version")
//   OperationService xpc DIR
//       an XPC service under its bundle identifier
// DIR is the service directory. --trust-owner counts executables of this
// user as anchored (for runs without root).
//
// Operations:
//   "empty-reply"  reply form, adds nothing
//   "write-file"   reply form: writes "hello" to "FileHandle"; "Done": bool
//   "open-pipe"    reply form: "FileHandle", the read end of a pipe holding "hello"
//   "store"        dictionary form: keeps "Endpoint"; "Success": true
//   "fetch"        dictionary form: "Endpoint", the kept one
//   "record"       raw form: prints "dispatched <Tag>", then replies itself
//
// Every log line is printed on standard output as "<Level> <message>", with
// the platform's default privacy.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/Logging/Logger.h"
#include "Platform/XPC/Connection.h"

namespace {

using Concurrency::Task;
using Handle = std::shared_ptr<Foundation::FileHandle>;
using ZKXPC::XPCLegacyServer;

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class StandardOutputSink : public Logging::Sink {
public:
    void write(const Logging::Record& record) override {
        say(std::string(Logging::name(record.level)) + " " + record.message);
    }
};

std::mutex storedMutex;
XPC::Object storedEndpoint;

void registerOperations(XPCLegacyServer& server) {
    server.registerOperation("empty-reply", XPCLegacyServer::ReplyHandler([](XPC::Object, XPC::Object) -> Task<void> {
        co_return;
    }));
    server.registerOperation("write-file", XPCLegacyServer::ReplyHandler([](XPC::Object request,
                                                                            XPC::Object reply) -> Task<void> {
        const auto handle = XPC::XPCDictionary(request).get<Handle>("FileHandle");
        const bool done = handle && write((*handle)->fileDescriptor(), "hello", 5) == 5;
        reply.set("Done", XPC::Object::boolean(done));
        co_return;
    }));
    server.registerOperation("open-pipe", XPCLegacyServer::ReplyHandler([](XPC::Object, XPC::Object reply) -> Task<void> {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            const auto reading = std::make_shared<Foundation::FileHandle>(ends[0]);
            const bool written = write(ends[1], "hello", 5) == 5;
            close(ends[1]);
            if (written) {
                XPC::XPCDictionary(reply).set("FileHandle", reading);
            }
        }
        co_return;
    }));
    server.registerOperation("store", XPCLegacyServer::DictionaryHandler([](XPC::XPCDictionary request) -> Task<void> {
        {
            std::lock_guard lock(storedMutex);
            storedEndpoint = request["Endpoint"];
        }
        XPC::XPCDictionary reply;
        reply.set("Success", true);
        request.reply(reply);
        co_return;
    }));
    server.registerOperation("fetch", XPCLegacyServer::DictionaryHandler([](XPC::XPCDictionary request) -> Task<void> {
        XPC::XPCDictionary reply;
        {
            std::lock_guard lock(storedMutex);
            reply.set("Endpoint", storedEndpoint);
        }
        request.reply(reply);
        co_return;
    }));
    server.registerOperation("record", XPCLegacyServer::Handler([](XPC::Object request) -> Task<void> {
        const std::string* tag = request.get("Tag").stringValue();
        say("dispatched " + (tag ? *tag : std::string()));
        if (XPC::Object reply = XPC::Object::createReply(request)) {
            request.remoteConnection()->sendMessage(reply);
        }
        co_return;
    }));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    Logging::setSink(std::make_shared<StandardOutputSink>());
    if (mode == "launch" && (argc == 5 || argc == 6)) {
        XPC::setServiceDirectory(argv[2]);
        if (argc == 6 && std::string(argv[5]) == "--trust-owner") {
            CodeSigning::setTrustedOwner(geteuid());
        }
        auto server = XPCLegacyServer::launchService(argv[3], argv[4]);
        registerOperations(*server);
        server->run();
    }
    if (mode == "xpc" && argc == 3) {
        XPC::setServiceDirectory(argv[2]);
        auto server = XPCLegacyServer::xpcService();
        registerOperations(*server);
        server->run();
    }
    return 2;
}
