#pragma once
// The broker program for benchmarks, listening in a temporary service
// directory of its own (made the process's), its log thrown away. Users
// define BROKER_PROGRAM as the program's path.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Broker/Parameters.h"
#include "Platform/XPC/Connection.h"

extern char** environ;

namespace VornexBench {

/// The broker program, listening in a temporary service directory.
class BrokerProgram {
public:
    BrokerProgram() {
        std::string pattern = (std::filesystem::temp_directory_path() / "broker-bench.XXXXXX").string();
        directory_ = mkdtemp(pattern.data());
        XPC::setServiceDirectory(directory_);
        std::vector<std::string> arguments{BROKER_PROGRAM, "--service-directory", directory_};
        if (geteuid() != 0) {
            arguments.emplace_back("--trust-owner");
        }
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // Its log would drown the results.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, BROKER_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        const auto socket = std::filesystem::path(directory_) / std::string(ZKBroker::Parameters::machService);
        for (int i = 0; i < 5000 && !std::filesystem::exists(socket); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~BrokerProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(directory_);
    }

private:
    std::string directory_;
    pid_t pid_ = -1;
};

}  // namespace VornexBench
