// The child that the process tests start. It reports what it was given:
//
//   exit N          exits with status N
//   signal N        ends itself with signal N
//   descriptors     prints its open descriptors, ascending, one per line
//   signals         prints "blocked B ignored I": how many signals it has
//                   blocked and set to be ignored
//   emit N          writes N bytes (a repeating pattern) to standard output
//   echo            copies standard input to standard output

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(STDOUT_FILENO, data, size);
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

int descriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        return 2;
    }
    std::set<int> open;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            open.insert(std::atoi(entry->d_name));
        }
    }
    open.erase(::dirfd(directory));
    ::closedir(directory);
    std::string text;
    for (int fd : open) {
        text += std::to_string(fd) + "\n";
    }
    return writeAll(text.data(), text.size()) ? 0 : 1;
}

int signals() {
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    int blockedCount = 0;
    int ignoredCount = 0;
    for (int number = 1; number < SIGRTMIN; ++number) {
        struct sigaction action {};
        if (sigismember(&blocked, number) == 1) {
            ++blockedCount;
        }
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            ++ignoredCount;
        }
    }
    const std::string text = "blocked " + std::to_string(blockedCount) + " ignored " + std::to_string(ignoredCount);
    return writeAll(text.data(), text.size()) ? 0 : 1;
}

int emit(long size) {
    std::string chunk(65536, '\0');
    for (std::size_t index = 0; index < chunk.size(); ++index) {
        chunk[index] = static_cast<char>('a' + index % 26);
    }
    while (size > 0) {
        const std::size_t part = std::min<std::size_t>(static_cast<std::size_t>(size), chunk.size());
        if (!writeAll(chunk.data(), part)) {
            return 1;
        }
        size -= static_cast<long>(part);
    }
    return 0;
}

int echo() {
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        if (!writeAll(buffer, static_cast<std::size_t>(count))) {
            return 1;
        }
    }
    return count == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const long value = argc > 2 ? std::atol(argv[2]) : 0;
    if (mode == "exit") {
        return static_cast<int>(value);
    }
    if (mode == "signal") {
        ::signal(static_cast<int>(value), SIG_DFL);
        ::raise(static_cast<int>(value));
        return 100;
    }
    if (mode == "descriptors") {
        return descriptors();
    }
    if (mode == "signals") {
        return signals();
    }
    if (mode == "emit") {
        return emit(value);
    }
    if (mode == "echo") {
        return echo();
    }
    std::fprintf(stderr, "unknown mode \"%s\"\n", mode.c_str());
    return 64;
}
