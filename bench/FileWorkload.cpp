// vornex-bench-files: the metadata workload of bench/mounted-volume, run in
// one process so that the time is the file system's and not that of a
// program started per file.
//
//   vornex-bench-files create|stat|unlink DIRECTORY COUNT
//
// create makes the empty files f0000000 ... of DIRECTORY (open with O_CREAT
// and O_EXCL, then close), stat stats them (lstat), unlink removes them.
// Prints the seconds the COUNT calls took; on the first failure it says
// which call failed and exits with status 1 (2 for a bad command line).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::fprintf(stderr, "usage: vornex-bench-files create|stat|unlink DIRECTORY COUNT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return usage();
    }
    const std::string_view operation = argv[1];
    const std::string directory = argv[2];
    const std::string_view countText = argv[3];
    long count = 0;
    const auto [end, error] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (error != std::errc() || end != countText.data() + countText.size() || count < 0 ||
        (operation != "create" && operation != "stat" && operation != "unlink")) {
        return usage();
    }
    char name[32];
    const auto started = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "/f%07ld", i);
        const std::string path = directory + name;
        int result = 0;
        if (operation == "create") {
            result = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (result >= 0) {
                result = ::close(result);
            }
        } else if (operation == "stat") {
            struct stat status {};
            result = ::lstat(path.c_str(), &status);
        } else {
            result = ::unlink(path.c_str());
        }
        if (result < 0) {
            std::fprintf(stderr, "vornex-bench-files: %s %s: %s\n", argv[1], path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::printf("%.6f\n", elapsed.count());
    return 0;
}
