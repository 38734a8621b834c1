/*
 * Drives the kernel extension helpers (path lookup, version check, load, unload, tunables) and the
 * loader program against a simulated system. A test describes the machine through a
 * SimulatedKernel: product version, extension folders, loaded extensions, sysctl values and canned
 * results. Changes made directly to its state are followed by save() or useInProcess() before the
 * code under test runs. Requests are then checked through events(), and values written by the code
 * are read back from the simulation's directory. The last test runs the real program in a child
 * process, which finds the simulated machine through an environment variable.
 */
#include "Support/FileSystemBundle/Loader/fuse_kext.h"
#include "tests/Platform/Darwin/SimulationFixture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using DarwinTesting::SimulatedKernel;

const std::string identifier = FUSE_KEXT_BUNDLE_IDENTIFIER;
const std::string extensions = FUSE_KEXT_BASE_DIRECTORY;

// Writing an empty Info.plist is enough to make the bundle directory exist, so these tests do not
// depend on any plist content.
void installExtension(const SimulatedKernel& kernel, const std::string& versionDirectory) {
    kernel.writeRootFile(extensions + "/" + versionDirectory + "/vornex.kext/Contents/Info.plist", "");
}

// From version 11 on the folder is the major number alone, below that major.minor: "15.3.1" gives
// "15", "10.15.7" gives "10.15". Absent numbers count as 0, so "10" gives "10.0" and an empty
// version "0.0".
TEST(FuseKextPath, FollowsTheOSVersion) {
    struct Case {
        const char* productVersion;
        const char* directory;
    };
    const Case cases[] = {
        {"15.3.1", "15"}, {"11.0", "11"}, {"10.15.7", "10.15"}, {"10", "10.0"}, {"", "0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productVersion);
        SimulatedKernel kernel;
        kernel.useInProcess();
        kernel.setProductVersion(c.productVersion);
        installExtension(kernel, c.directory);
        char* path = nullptr;
        ASSERT_EQ(fuse_kext_get_path(&path), 0);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path), extensions + "/" + c.directory + "/vornex.kext");
        // On success the caller owns the returned string and releases it with free().
        std::free(path);
    }
}

TEST(FuseKextPath, MissingVersionListOrExtensionIsENOENT) {
    SimulatedKernel kernel;
    kernel.useInProcess();
    // Starting from a non-null value proves that a failing call resets the output to null instead
    // of leaving it untouched.
    char* path = reinterpret_cast<char*>(1);
    EXPECT_EQ(fuse_kext_get_path(&path), ENOENT);  // no system version list
    EXPECT_EQ(path, nullptr);

    kernel.writeRootFile(FUSE_SYSTEM_VERSION_PATH, "<plist><dict><key>Other</key><string>1</string></dict></plist>");
    EXPECT_EQ(fuse_kext_get_path(&path), ENOENT);  // no ProductVersion

    kernel.setProductVersion("14.2");
    // Only folder 13 exists while 14.2 asks for 14: there is no fallback to an older folder, and
    // loading stops with the same error before any load request is made.
    installExtension(kernel, "13");
    EXPECT_EQ(fuse_kext_get_path(&path), ENOENT);  // nothing for 14
    EXPECT_EQ(fuse_kext_load(), ENOENT);
    EXPECT_TRUE(kernel.events("kext-load").empty());
}

class FuseKext : public ::testing::Test {
protected:
    // useInProcess() is left to the tests, because some adjust the state first and the loader
    // program test never needs it.
    void SetUp() override {
        kernel.setProductVersion("15.3.1");
        installExtension(kernel, "15");
    }
    SimulatedKernel kernel;
};

// The steps add one condition at a time. ENOENT means our extension is not loaded; EINVAL means it
// is loaded but its file system, its version value or the right version is lacking.
TEST_F(FuseKext, VersionCheckNeedsOurExtensionItsFileSystemAndTheRequiredVersion) {
    kernel.useInProcess();
    EXPECT_EQ(fuse_kext_check_version(), ENOENT);

    kernel.state.kexts = {{"com.other.kext", "1.0", ""}, {identifier + "foo", "5.0.4", ""}};
    kernel.save();
    EXPECT_EQ(fuse_kext_check_version(), ENOENT);  // not ours

    kernel.state.kexts.push_back({identifier, "5.0.4", ""});
    kernel.save();
    EXPECT_EQ(fuse_kext_check_version(), EINVAL);  // loaded, but no file system answers

    kernel.state.fileSystems = {"vornex"};
    kernel.save();
    EXPECT_EQ(fuse_kext_check_version(), EINVAL);  // no version sysctl

    // The version has to match as a whole string: "5.0.40" merely begins with the required
    // "5.0.4", and "5.0" is merely its beginning.
    for (const char* version : {"5.0.3", "5.0.40", "5.0", ""}) {
        SCOPED_TRACE(version);
        kernel.state.setString(FUSE_KEXT_VERSION_SYSCTL, version);
        kernel.save();
        EXPECT_EQ(fuse_kext_check_version(), EINVAL);
    }
    kernel.state.setString(FUSE_KEXT_VERSION_SYSCTL, std::string(40, '5'));
    kernel.save();
    EXPECT_EQ(fuse_kext_check_version(), EINVAL);  // does not fit the buffer

    kernel.state.setString(FUSE_KEXT_VERSION_SYSCTL, "5.0.4");
    kernel.save();
    EXPECT_EQ(fuse_kext_check_version(), 0);
}

TEST_F(FuseKext, LoadMapsTheManagersResults) {
    struct Case {
        // These codes have the top bit set, so they are negative as int32_t, and the failure
        // message prints them that way: 0xDC008017 appears as -603946985.
        int32_t kextReturn;
        bool alreadyAnswering;
        int result;
    };
    const Case cases[] = {
        {0, false, 0},
        {int32_t(0xDC008006), false, ENOENT},
        {int32_t(0xDC008013), false, EPERM},
        {int32_t(0xDC00801B), false, EPERM},
        {int32_t(0xDC008017), false, -1},
        {int32_t(0xDC008013), true, 0},  // an equal extension is loaded and answering
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kextReturn);
        // Each row gets its own machine, so neither loaded extensions nor recorded events carry
        // over and exactly one load event can be expected.
        SimulatedKernel fresh;
        fresh.setProductVersion("15.3.1");
        installExtension(fresh, "15");
        fresh.state.kextLoadResult = c.kextReturn;
        fresh.state.kextOnLoad = {identifier, "5.0.4", "vornex"};
        // With the same refusal code 0xDC008013 the result is EPERM on an empty machine but 0
        // here, so a refusal has to be followed by a check of what is already running.
        if (c.alreadyAnswering) fresh.state.loadKext({identifier, "5.0.4", "vornex"});
        fresh.useInProcess();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fuse_kext_load(), c.result);
        std::string printed = ::testing::internal::GetCapturedStderr();
        // Only a code without an errno of its own gives -1 and is printed; the mapped ones stay
        // silent and leave reporting to the caller.
        if (c.result == -1) {
            EXPECT_EQ(printed, "kext load failed: " + std::to_string(c.kextReturn) + "\n");
        } else {
            EXPECT_EQ(printed, "");
        }
        auto loads = fresh.events("kext-load");
        ASSERT_EQ(loads.size(), 1u);
        // The request carries a file URL with a closing slash, whereas fuse_kext_get_path returns
        // the plain path without one.
        EXPECT_EQ(loads[0].fields[0], "file://" + extensions + "/15/vornex.kext/");
    }
}

TEST_F(FuseKext, UnloadStopsAtTheFirstFailure) {
    // The old version 5.0.3 does not matter for unloading, and the dotted ".helper" counts as
    // ours. The foreign extension must not appear among the unload events.
    kernel.state.kexts = {{"com.other.kext", "1", ""}, {identifier, "5.0.3", ""}, {identifier + ".helper", "1", ""}};
    kernel.useInProcess();
    EXPECT_EQ(fuse_kext_unload(), 0);
    auto unloads = kernel.events("kext-unload");
    ASSERT_EQ(unloads.size(), 2u);
    EXPECT_EQ(unloads[0].fields[0], identifier);
    EXPECT_EQ(unloads[1].fields[0], identifier + ".helper");

    SimulatedKernel failing;
    // This relies on kernel.state still listing the extensions after the unload above; with an
    // empty list there would be nothing to fail on.
    failing.state.kexts = kernel.state.kexts;
    failing.state.kextUnloadResult = int32_t(0xDC008020);
    failing.useInProcess();
    EXPECT_EQ(fuse_kext_unload(), EBUSY);
    EXPECT_EQ(failing.events("kext-unload").size(), 1u);  // the rest is skipped
}

// The identifiers are spelled out instead of built from the constant, so a changed constant shows
// up here.
TEST(FuseKextIdentifier, OursExactlyOrWithADottedSuffix) {
    EXPECT_TRUE(fuse_kext_is_bundle_identifier("com.orvane.vornex.filesystems.vornex"));
    EXPECT_TRUE(fuse_kext_is_bundle_identifier("com.orvane.vornex.filesystems.vornex.more"));
    EXPECT_FALSE(fuse_kext_is_bundle_identifier("com.orvane.vornex.filesystems.vornexfoo"));
    EXPECT_FALSE(fuse_kext_is_bundle_identifier("com.orvane.vornex.filesystems"));
    EXPECT_FALSE(fuse_kext_is_bundle_identifier(""));
    EXPECT_FALSE(fuse_kext_is_bundle_identifier(nullptr));
}

TEST_F(FuseKext, TunablesAreInitialisedOnce) {
    kernel.state.loadKext({identifier, "5.0.4", "vornex"});
    kernel.useInProcess();
    EXPECT_FALSE(fuse_kext_is_initialized());
    EXPECT_EQ(fuse_kext_initialize(), 0);
    EXPECT_TRUE(fuse_kext_is_initialized());
    // The tunables are written to the simulation's stored state, not to the kernel object in this
    // test, so they have to be loaded again.
    auto state = Darwin::Simulation::load(kernel.directory());
    struct group* admin = ::getgrnam("admin");
    // The group is looked up on the machine running the test; where it has no "admin" group, the
    // expected value is 0.
    EXPECT_EQ(*state.integer(FUSE_KEXT_ADMIN_GROUP_SYSCTL), admin ? int32_t(admin->gr_gid) : 0);

    SimulatedKernel without;
    without.useInProcess();
    EXPECT_FALSE(fuse_kext_is_initialized());  // unreadable counts as not initialised
    EXPECT_EQ(fuse_kext_initialize(), -1);
}

// ---- the load_vornex program

int runLoader(const SimulatedKernel& kernel) {
    // The environment is changed after the fork, so the test process keeps its own.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(Darwin::Simulation::environmentVariable, kernel.directory().c_str(), 1);
        ::execl(LOAD_VORNEX_PATH, LOAD_VORNEX_PATH, static_cast<char*>(nullptr));
        // Reached only when exec fails. _Exit skips the exit handlers and buffered output
        // inherited from the test process, and 127 matches no expected status.
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal gives -1, which no row expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Apart from 0 the statuses equal errno values: 1 is EPERM, 2 ENOENT, 16 EBUSY and 22 EINVAL.
TEST_F(FuseKext, LoaderProgramExitStatuses) {
    struct Case {
        const char* name;
        std::function<void(SimulatedKernel&)> setup;
        int status;
        // Tells whether any extension is loaded afterwards, not which one. It is true for status
        // 16, where the old one refused to go, and for 22, where the freshly loaded 4.9.9 fails
        // the version check.
        bool loaded;
    };
    const Case cases[] = {
        {"AlreadyLoaded", [](SimulatedKernel& k) { k.state.loadKext({identifier, "5.0.4", "vornex"}); }, 0, true},
        {"LoadsIt", [](SimulatedKernel&) {}, 0, true},
        {"Blocked", [](SimulatedKernel& k) { k.state.kextLoadResult = int32_t(0xDC008013); }, 1, false},
        {"NoExtensionForThisOS", [](SimulatedKernel& k) { k.setProductVersion("16.0"); }, 2, false},
        {"MismatchThatWillNotUnload",
         [](SimulatedKernel& k) {
             k.state.loadKext({identifier, "5.0.3", "vornex"});
             k.state.kextUnloadResult = int32_t(0xDC008020);
         },
         16, true},
        {"MismatchIsReplaced", [](SimulatedKernel& k) { k.state.loadKext({identifier, "5.0.3", "vornex"}); }, 0,
         true},
        {"LoadedExtensionDoesNotAnswer",
         [](SimulatedKernel& k) { k.state.kextOnLoad = {identifier, "4.9.9", "vornex"}; }, 22, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedKernel k;
        k.setProductVersion("15.3.1");
        installExtension(k, "15");
        // Set before the row's setup runs, so that a row can replace it, as the last one does.
        k.state.kextOnLoad = {identifier, "5.0.4", "vornex"};
        c.setup(k);
        // The child sees only what is stored in the directory, so saving has to come after the
        // setup.
        k.save();
        EXPECT_EQ(runLoader(k), c.status);
        auto state = Darwin::Simulation::load(k.directory());
        EXPECT_EQ(!state.kexts.empty(), c.loaded);
        // Success includes initialised tunables, even when the extension was loaded beforehand and
        // nothing had to be loaded.
        if (c.status == 0) {
            EXPECT_EQ(*state.integer(FUSE_KEXT_TUNABLES_INITIALIZED_SYSCTL), 1);
        }
    }
}

}  // namespace
