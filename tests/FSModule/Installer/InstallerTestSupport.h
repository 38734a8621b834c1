#pragma once
// What the installer's tests share: a service directory, a system root and a
// bundle folder of helpers, all of the test's own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FSModule/Installer/Installer.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKInstaller::Testing {

namespace fs = std::filesystem;

inline const std::string daemonIdentifier = "com.orvane.vornex.app.launchservice.daemon";
inline const std::string brokerIdentifier = "com.orvane.vornex.app.launchservice.broker";

inline std::string machServiceOf(const std::string& identifier) {
    return "4RWN7XQ2PL." + identifier + ".xpc";
}

/// A temporary place: "root" stands for the system root, "LaunchServices"
/// for the bundle's helper folder, holding copies of the real daemon and
/// broker programs (owned by root, so anchored).
class InstallPlace {
public:
    InstallPlace() {
        std::string pattern = (fs::temp_directory_path() / "installer.XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        fs::create_directories(root());
        fs::create_directories(bundle());
        provide(daemonIdentifier, DAEMON_PROGRAM);
        provide(brokerIdentifier, BROKER_PROGRAM);
    }
    ~InstallPlace() { fs::remove_all(base_); }

    fs::path root() const { return base_ / "root"; }
    fs::path bundle() const { return base_ / "LaunchServices"; }
    fs::path base() const { return base_; }

    void provide(const std::string& identifier, const char* program) {
        fs::copy_file(program, bundle() / identifier, fs::copy_options::overwrite_existing);
    }
    void withdraw(const std::string& identifier) { fs::remove(bundle() / identifier); }

    /// The helper is installed: its program and launch list are in place and
    /// the program is the bundle's copy.
    bool installed(const std::string& identifier) const {
        const auto tool = root() / "Library/PrivilegedHelperTools" / identifier;
        const auto job = root() / "Library/LaunchDaemons" / (identifier + ".plist");
        return fs::exists(job) && fs::exists(tool) && fs::file_size(tool) == fs::file_size(bundle() / identifier);
    }
    bool nothingInstalled() const { return !fs::exists(root() / "Library"); }

private:
    fs::path base_;
};

}  // namespace ZKInstaller::Testing
