#pragma once
// The real broker program, started in a test's own service directory, its
// log on the line channel of `Child`. Lines of the standard error sink read
// "<time> <Level> [subsystem:category] <message>". Tests that use it define
// BROKER_PROGRAM as the program's path.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Broker/Parameters.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKBroker::Testing {

class BrokerProgram {
public:
    /// Starts the broker on `directory`. Its log goes to the line channel,
    /// or is appended to `log` when one is given (a long run that never
    /// reads the channel would otherwise fill the pipe and stall the broker).
    /// With `rendezvousTimeout`, a party waits that long for its counterpart
    /// instead of the usual 10 seconds.
    explicit BrokerProgram(const std::string& directory, const std::string& log = {},
                           std::optional<std::chrono::milliseconds> rendezvousTimeout = std::nullopt) {
        const std::string redirection = log.empty() ? "2>&1" : ">>'" + log + "' 2>&1";
        std::vector<std::string> arguments{"-c", "exec \"$0\" \"$@\" " + redirection, BROKER_PROGRAM,
                                           "--service-directory", directory};
        if (geteuid() != 0) {
            arguments.push_back("--trust-owner");
        }
        if (rendezvousTimeout) {
            arguments.push_back("--rendezvous-timeout");
            arguments.push_back(std::to_string(rendezvousTimeout->count()));
        }
        child_ = std::make_unique<XPC::Testing::Child>("/bin/sh", arguments);
        listening_ = XPC::Testing::waitForService(directory, std::string(Parameters::machService));
    }

    bool listening() const { return listening_; }
    pid_t pid() const { return child_->pid(); }

    /// Reads the log until a line "<Level> [com.orvane.vornex:broker] <message>"
    /// with this level and message; false when none comes.
    bool logged(const std::string& level, const std::string& message) {
        const std::string wanted = " " + level + " [com.orvane.vornex:broker] " + message;
        for (std::string line = child_->readLine(); !line.empty(); line = child_->readLine()) {
            if (line.ends_with(wanted)) {
                return true;
            }
        }
        return false;
    }

private:
    std::unique_ptr<XPC::Testing::Child> child_;
    bool listening_ = false;
};

}  // namespace ZKBroker::Testing
