// The installer program against the real daemon and broker programs, none
// running, and stand-in helpers; called by a program with the application's
// identity (and by one the installer does not admit).

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "InstallerTestSupport.h"
#include "tests/FSModule/XPC/OperationTestSupport.h"
#include "tests/FSModule/XPC/RouteTestSupport.h"

namespace ZKInstaller {
namespace {

using XPC::Testing::Child;
using namespace Testing;

const std::string installerService = "com.orvane.vornex.app.xpcservice.installer";

class InstallerProcessTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "installing helpers needs root (the blessing call refuses other callers)";
        }
        place_.emplace();
        // A helper that runs answers "version" in these tests; on a loaded
        // machine its answer may take longer than the usual 2 seconds, and
        // then the helper would be installed again.
        installer_ = start(INSTALLER_PROGRAM,
                           {"--service-directory", directory_.path(), "--system-root", place_->root().string(),
                            "--helper-directory", place_->bundle().string(), "--version-query-limit", "60000"},
                           installerService);
    }

    /// Starts `program` and waits until it listens on `service`.
    std::unique_ptr<Child> start(const char* program, const std::vector<std::string>& arguments,
                                 const std::string& service) {
        auto child = std::make_unique<Child>(program, arguments);
        EXPECT_TRUE(XPC::Testing::waitForService(directory_.path(), service)) << service;
        return child;
    }

    std::unique_ptr<Child> realDaemon() {
        std::filesystem::create_directory(place_->base() / "images", place_->base());
        std::filesystem::permissions(place_->base() / "images", std::filesystem::perms::owner_all);
        return start(DAEMON_PROGRAM,
                     {"--service-directory", directory_.path(), "--temporary-directory",
                      (place_->base() / "images").string()},
                     machServiceOf(daemonIdentifier));
    }
    std::unique_ptr<Child> realBroker() {
        return start(BROKER_PROGRAM, {"--service-directory", directory_.path()}, machServiceOf(brokerIdentifier));
    }
    std::unique_ptr<Child> fake(const std::string& identifier, const char* answer) {
        return start(FAKE_HELPER, {directory_.path(), machServiceOf(identifier), answer}, machServiceOf(identifier));
    }

    /// Calls "install" from a program with the application's identity (or
    /// the stranger's); its one line of outcome.
    std::string install(const char* force, const char* caller = INSTALL_CLIENT) {
        Child client(caller, {directory_.path(), force});
        return client.readLine();
    }

    XPC::Testing::ServiceDirectory directory_;
    std::optional<InstallPlace> place_;
    std::unique_ptr<Child> installer_;
};

TEST_F(InstallerProcessTests, TheRealHelpersAnsweringVersionTwoAreNotInstalledAgain) {
    auto daemon = realDaemon();
    auto broker = realBroker();
    EXPECT_EQ(install("noforce"), "success");
    EXPECT_TRUE(place_->nothingInstalled());
}

TEST_F(InstallerProcessTests, WithNoHelperRunningBothAreInstalled) {
    EXPECT_EQ(install("noforce"), "success");
    EXPECT_TRUE(place_->installed(daemonIdentifier));
    EXPECT_TRUE(place_->installed(brokerIdentifier));
}

TEST_F(InstallerProcessTests, ForceInstallsBothWithoutAskingTheRunningHelpers) {
    auto daemon = fake(daemonIdentifier, "3");
    auto broker = fake(brokerIdentifier, "3");
    EXPECT_EQ(install("force"), "success");
    EXPECT_TRUE(place_->installed(daemonIdentifier));
    EXPECT_TRUE(place_->installed(brokerIdentifier));
    // The first query either stand-in ever saw is this probe.
    for (const auto& [helper, identifier] : {std::pair(&daemon, daemonIdentifier), std::pair(&broker, brokerIdentifier)}) {
        XPC::Object probe = ZKXPC::Testing::request("version");
        probe.set("Tag", XPC::Object::string("probe"));
        ZKXPC::Testing::call(XPC::Connection::createMachService(machServiceOf(identifier)), probe);
        EXPECT_EQ((*helper)->readLine(), "version probe");
    }
}

TEST_F(InstallerProcessTests, HelpersAnsweringThreeOrTextAreAskedAndInstalledAgain) {
    auto daemon = fake(daemonIdentifier, "3");
    auto broker = fake(brokerIdentifier, "text");
    EXPECT_EQ(install("noforce"), "success");
    EXPECT_EQ(daemon->readLine(), "version -");
    EXPECT_EQ(broker->readLine(), "version -");
    EXPECT_TRUE(place_->installed(daemonIdentifier));
    EXPECT_TRUE(place_->installed(brokerIdentifier));
}

TEST_F(InstallerProcessTests, AHelperThatFailsToInstallIsTheOnlyOneListed) {
    place_->withdraw(brokerIdentifier);
    EXPECT_EQ(install("noforce"), "failure " + brokerIdentifier);
    EXPECT_TRUE(place_->installed(daemonIdentifier));
}

/// Whether `user` may run `program` (every directory on its path searchable).
bool runnableBy(uid_t user, const char* program) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
            ::_exit(2);
        }
        ::_exit(::access(program, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(InstallerProcessTests, TheApplicationRunByAUserWhoIsNoAdministratorInstallsNothing) {
    constexpr uid_t nobody = 65534;
    if (!runnableBy(nobody, INSTALL_CLIENT) || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv, and the client program where user " << nobody << " can run it";
    }
    // The user may reach the service directory; the installer learns who
    // calls from the connection.
    std::filesystem::permissions(directory_.path(), std::filesystem::perms(0755));
    Child client("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", INSTALL_CLIENT,
                                      directory_.path(), "force"});
    EXPECT_EQ(client.readLine(), "failure " + daemonIdentifier + " " + brokerIdentifier);
    EXPECT_TRUE(place_->nothingInstalled());
}

TEST_F(InstallerProcessTests, OnlyTheApplicationMayCallInstall) {
    EXPECT_EQ(install("force", INSTALL_STRANGER), "error");
    EXPECT_TRUE(place_->nothingInstalled());
}

TEST(InstallerProgramOptions, AVersionQueryLimitOutsideOneMillisecondToOneMinuteIsRefused) {
    XPC::Testing::ServiceDirectory directory;
    for (const char* value : {"0", "-5", "60001", "2s", ""}) {
        Child installer(INSTALLER_PROGRAM, {"--service-directory", directory.path(), "--version-query-limit", value});
        EXPECT_EQ(installer.wait(), 64) << '"' << value << '"';
    }
    Child missing(INSTALLER_PROGRAM, {"--service-directory", directory.path(), "--version-query-limit"});
    EXPECT_EQ(missing.wait(), 64);
}

}  // namespace
}  // namespace ZKInstaller
