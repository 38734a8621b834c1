// Blessing helpers into a system root of the test's own: what is installed
// and how (files, modes, owner, replacement in one step), each refusal with
// nothing installed, symbolic links under the root, unprivileged callers.
// This program lists the helper "com.orvane.vornex.tests.helper" as one it
// may install (TestsInfo.plist).

#include "Platform/ServiceManagement/ServiceManagement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "Platform/CodeSigning/ExecutableSections.h"

namespace ServiceManagement {
namespace {

namespace fs = std::filesystem;

constexpr const char* label = "com.orvane.vornex.tests.helper";

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// The launch property list embedded in `program`.
std::string embeddedLaunchList(const char* program) {
    const int fd = open(program, O_RDONLY | O_CLOEXEC);
    auto bytes = CodeSigning::readSection(fd, CodeSigning::launchPropertyListSection, 1 << 20);
    close(fd);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

/// The case of the error a failed blessing reports.
std::optional<Error::Case> blessFailure(std::string_view name, const AuthorizationRef& authorization = nullptr) {
    std::exception_ptr error;
    if (jobBless(Domain::systemLaunchd, name, authorization, &error)) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        return failure.value();
    }
}

/// A system root and a helper folder of the test's own.
class BlessTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "blessing needs root (the caller must be privileged)";
        }
        std::string pattern = (fs::temp_directory_path() / "bless.XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        root_ = base_ / "root";
        bundle_ = base_ / "LaunchServices";
        fs::create_directories(root_);
        fs::create_directories(bundle_);
        setSystemRoot(root_.string());
        setHelperDirectory(bundle_.string());
    }
    void TearDown() override {
        setSystemRoot("/");
        setHelperDirectory(std::nullopt);
        if (!base_.empty()) {
            fs::remove_all(base_);
        }
    }

    /// Puts `program` into the bundle as the helper `name`.
    void provide(const char* program, const std::string& name = label) {
        fs::copy_file(program, bundle_ / name, fs::copy_options::overwrite_existing);
    }

    fs::path tool() const { return root_ / "Library/PrivilegedHelperTools" / label; }
    fs::path job() const { return root_ / "Library/LaunchDaemons" / (std::string(label) + ".plist"); }

    fs::path base_, root_, bundle_;
};

TEST_F(BlessTests, TheHelperAndItsLaunchListAreInstalledUnderTheRootOwnedByRoot) {
    provide(HELPER_GOOD);
    AuthorizationRef authorization;
    ASSERT_EQ(authorizationCreate(authorization), errAuthorizationSuccess);
    EXPECT_EQ(blessFailure(label, authorization), std::nullopt);

    EXPECT_EQ(contents(tool()), contents(HELPER_GOOD));
    EXPECT_EQ(contents(job()), embeddedLaunchList(HELPER_GOOD));
    EXPECT_FALSE(contents(job()).empty());
    struct stat status {};
    ASSERT_EQ(stat(tool().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0544u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    ASSERT_EQ(stat(job().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);

    // Without an authorization reference the call works the same.
    EXPECT_EQ(blessFailure(label), std::nullopt);
}

TEST_F(BlessTests, BlessingAgainReplacesEachFileInOneStep) {
    provide(HELPER_GOOD);
    ASSERT_EQ(blessFailure(label), std::nullopt);
    const std::string first = contents(tool());
    const int old = open(tool().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);

    {
        std::ofstream grow(bundle_ / label, std::ios::binary | std::ios::app);
        grow << "a newer build";
    }
    ASSERT_EQ(blessFailure(label), std::nullopt);
    EXPECT_EQ(contents(tool()), contents(bundle_ / label));
    EXPECT_NE(contents(tool()), first);
    // The old file was never written to: it was replaced by another one.
    EXPECT_EQ(contents("/proc/self/fd/" + std::to_string(old)), first);
    close(old);

    // Nothing but the two files is left behind.
    for (const auto& folder : {tool().parent_path(), job().parent_path()}) {
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << folder;
    }
}

TEST_F(BlessTests, RefusedHelpersInstallNothing) {
    struct Case {
        const char* name;
        const char* program;  // copied into the bundle under `label`
        std::string asked;    // the label asked for
        Error::Case expected;
    };
    const Case cases[] = {
        {"missing helper", nullptr, label, Error::toolNotValid},
        {"label with a slash", HELPER_GOOD, std::string("../") + label, Error::toolNotValid},
        {"label of dots", HELPER_GOOD, "..", Error::toolNotValid},
        {"no information list", HELPER_NO_INFO, label, Error::toolNotValid},
        {"caller not an authorised client", HELPER_STRANGER, label, Error::invalidSignature},
        {"helper signed as another program", HELPER_IMPOSTOR, label, Error::invalidSignature},
        {"helper the caller does not list", HELPER_WRONG_LABEL, "com.orvane.vornex.tests.other", Error::toolNotValid},
        {"no launch list", HELPER_NO_LAUNCH, label, Error::jobPlistNotFound},
        {"launch label differs", HELPER_WRONG_LABEL, label, Error::invalidPlist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_);
        fs::create_directories(bundle_);
        if (c.program) {
            provide(c.program, c.asked.find('/') == std::string::npos && c.asked != ".." ? c.asked : label);
        }
        EXPECT_EQ(blessFailure(c.asked), c.expected);
        EXPECT_FALSE(fs::exists(root_ / "Library"));
    }
}

TEST_F(BlessTests, AHelperThatIsNotARegularFileIsRefusedWithoutWaiting) {
    // A FIFO would block a plain open until a writer comes; a link could
    // point anywhere. Neither may be opened as the helper.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"link to a good helper", [](const fs::path& path) { fs::create_symlink(HELPER_GOOD, path); }},
        {"directory", [](const fs::path& path) { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_ / label);
        c.make(bundle_ / label);
        auto blessing = std::async(std::launch::async, [] { return blessFailure(label); });
        if (blessing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "blessing waits on the helper";
            // Let a reader blocked on the FIFO go, so the test can end.
            close(open((bundle_ / label).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_EQ(blessing.get(), Error::toolNotValid);
        EXPECT_FALSE(fs::exists(root_ / "Library"));
    }
}

TEST_F(BlessTests, NoFolderUnderTheRootIsReachedThroughASymbolicLink) {
    provide(HELPER_GOOD);
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, root_ / "Library");
    std::exception_ptr error;
    EXPECT_FALSE(jobBless(Domain::systemLaunchd, label, nullptr, &error));
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        EXPECT_EQ(failure.value(), Error::internalFailure);
        EXPECT_TRUE(failure.number() == ELOOP || failure.number() == ENOTDIR) << failure.number();
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(BlessDeathTest, AnUnprivilegedCallerOrReferenceIsRefused) {
    if (geteuid() != 0) {
        EXPECT_EQ(blessFailure(label), Error::authorizationFailure);
        return;
    }
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In a child: the effective user becomes nobody (the saved one stays root).
    EXPECT_EXIT(
        {
            if (setresuid(0, 65534, 0) != 0) {
                _exit(3);
            }
            AuthorizationRef made;
            authorizationCreate(made);
            const bool refused = blessFailure(label) == Error::authorizationFailure;
            // Root again, but the reference was made by nobody.
            if (setresuid(0, 0, 0) != 0) {
                _exit(3);
            }
            _exit(refused && blessFailure(label, made) == Error::authorizationFailure ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HelperDirectoryTests, ByDefaultHelpersLieInTheBundleNextToTheExecutablesFolder) {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(helperDirectory(), (executable.parent_path().parent_path() / "Library/LaunchServices").string());
    setHelperDirectory("/somewhere");
    EXPECT_EQ(helperDirectory(), "/somewhere");
    setHelperDirectory(std::nullopt);
}

}  // namespace
}  // namespace ServiceManagement
