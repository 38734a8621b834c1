// A caller of the installer's "install" route, for the multi-process tests.
// Usage:
//   InstallClient DIR force|noforce
// prints "success", "failure ID..." or "error" (the call itself failed).

#include <cstdio>
#include <string>

#include "FSModule/XPC/InstallRoute.h"
#include "FSModule/XPC/XPCClient.h"
#include "Platform/Concurrency/TaskHandle.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    XPC::setServiceDirectory(argv[1]);
    const bool force = std::string(argv[2]) == "force";
    auto client = ZKXPC::XPCClient::xpcService("com.orvane.vornex.app.xpcservice.installer");
    const std::string outcome = Concurrency::runBlocking([client, force]() -> Concurrency::Task<std::string> {
        try {
            const auto result = co_await client->send(ZKXPC::XPCProtocol::Install::route, force);
            if (result.isSuccess()) {
                co_return "success";
            }
            std::string line = "failure";
            for (const auto& identifier : result.failureValue()->identifiers) {
                line += " " + identifier;
            }
            co_return line;
        } catch (...) {
            co_return "error";
        }
    });
    std::printf("%s\n", outcome.c_str());
    return 0;
}
