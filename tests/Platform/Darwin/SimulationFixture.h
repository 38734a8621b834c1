#pragma once
// A simulation directory for one test: created empty, removed afterwards.

#include "Platform/Darwin/Simulation.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace DarwinTesting {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vornex-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) std::abort();
        char resolved[4096];
        path_ = ::realpath(buffer.data(), resolved) ? resolved : buffer.data();
        ::chmod(path_.c_str(), 0755);
    }
    ~TemporaryDirectory() {
        ::nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Writes `content` to `path`, creating the missing directories.
inline void writeFile(const std::string& path, const std::string& content) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(path, std::ios::trunc) << content;
}

/// A simulated kernel in a temporary directory.
class SimulatedKernel {
public:
    SimulatedKernel() : directory_(temporary_.path() + "/kernel") {}

    Darwin::Simulation::State state;

    const std::string& directory() const { return directory_; }

    /// Writes `state` to the directory (call again after changing it).
    void save() { Darwin::Simulation::save(directory_, state); }

    /// Saves and selects this simulation for the test process itself.
    void useInProcess() {
        save();
        Darwin::Simulation::use(directory_);
    }

    std::vector<Darwin::Simulation::Event> events() const { return Darwin::Simulation::events(directory_); }

    std::vector<Darwin::Simulation::Event> events(const std::string& kind) const {
        std::vector<Darwin::Simulation::Event> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    /// Where the platform's file `path` lies in this simulation.
    std::string root(const std::string& path) const { return Darwin::Simulation::rootPath(directory_, path); }

    void writeRootFile(const std::string& path, const std::string& content) const { writeFile(root(path), content); }

    /// The system version list with this "ProductVersion".
    void setProductVersion(const std::string& version) const {
        writeRootFile("/System/Library/CoreServices/SystemVersion.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<plist version=\"1.0\"><dict><key>ProductVersion</key><string>" +
                          version + "</string></dict></plist>\n");
    }

    /// A scratch directory beside the simulation.
    const std::string& scratch() const { return temporary_.path(); }

private:
    TemporaryDirectory temporary_;
    std::string directory_;
};

}  // namespace DarwinTesting
