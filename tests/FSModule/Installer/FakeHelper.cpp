// A stand-in helper for the installer's multi-process tests: it serves only
// "version" on a Mach service and prints "version TAG" on standard output
// for each query, TAG being the request's "Tag" text or "-". Usage:
//   FakeHelper DIR NAME ANSWER
// DIR is the service directory, NAME the Mach service, ANSWER "3" (the
// int64 3) or "text" (the string "2").

#include <cstdio>
#include <string>

#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/Logging/Logger.h"

namespace {

class Silent : public Logging::Sink {
public:
    void write(const Logging::Record&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    Logging::setSink(std::make_shared<Silent>());
    XPC::setServiceDirectory(argv[1]);
    const std::string answer = argv[3];
    auto server = ZKXPC::XPCLegacyServer::machService(argv[2], R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")");
    server->registerOperation("version", ZKXPC::XPCLegacyServer::ReplyHandler(
                                             [answer](XPC::Object request, XPC::Object reply) -> Concurrency::Task<void> {
                                                 const std::string* tag = request.get("Tag").stringValue();
                                                 std::printf("version %s\n", tag ? tag->c_str() : "-");
                                                 std::fflush(stdout);
                                                 reply.set("Version", answer == "text" ? XPC::Object::string("2")
                                                                                       : XPC::Object::int64(3));
                                                 co_return;
                                             }));
    server->run();
}
