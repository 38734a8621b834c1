// A route service program for the route client's multi-process tests.
// Usage:
//   RouteService DIR NAME [--trust-owner]
// serves on the Mach service NAME in the service directory DIR, as a launch
// service (so with "version"), admitting the programs of the team.
// --trust-owner counts executables of this user as anchored (runs without
// root).
//   RouteService xpc DIR
// serves as an XPC service under its bundle identifier (without "version").
//
// Routes:
//   "row1"     XPC object -> XPC object: the int64 plus one
//   "row6"     Boolean -> nothing, failure Refusal: fails with "forced" when true
//   "stall"    nothing -> text: answers "late" once "release" has been called
//   "release"  nothing -> nothing, one way
//
// Every log line is printed on standard output as "<Level> <message>", with
// the platform's default privacy.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "FSModule/XPC/XPCServer.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/Logging/Logger.h"
#include "RouteTestSupport.h"
#include "tests/support/AsyncGate.h"

namespace {

using Concurrency::Task;
using namespace ZKXPC::Testing;

class StandardOutputSink : public Logging::Sink {
public:
    void write(const Logging::Record& record) override {
        std::lock_guard lock(mutex_);
        std::printf("%s %s\n", std::string(Logging::name(record.level)).c_str(), record.message.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

const ZKXPC::XPCRoute<void, std::string> stall("stall");
const ZKXPC::XPCRoute<void, void> release("release");

VornexTest::AsyncGate released;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "--trust-owner")) {
        return 2;
    }
    Logging::setSink(std::make_shared<StandardOutputSink>());
    const bool xpcService = std::string(argv[1]) == "xpc";
    XPC::setServiceDirectory(argv[xpcService ? 2 : 1]);
    if (argc == 4) {
        CodeSigning::setTrustedOwner(geteuid());
    }
    auto server = xpcService ? ZKXPC::XPCServer::xpcService()
                             : ZKXPC::XPCServer::launchService(argv[2], R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")");
    server->registerRoute(row1, [](XPC::Object message) -> Task<XPC::Object> {
        co_return XPC::Object::int64(message.int64Value().value_or(0) + 1);
    });
    server->registerRoute(row6, [](bool force) -> Task<void> {
        if (force) {
            throw Refusal("forced");
        }
        co_return;
    });
    server->registerRoute(stall, []() -> Task<std::string> {
        co_await released.wait();
        co_return "late";
    });
    server->registerRoute(release, []() -> Task<void> {
        released.open();
        co_return;
    });
    server->run();
}
