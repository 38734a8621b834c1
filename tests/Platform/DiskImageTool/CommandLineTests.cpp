// The tool's command lines and settings, where no loop device is involved.

#include "ToolHarness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace DiskImageToolTests {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file. The callers
// compare with text that is not empty, so a missing file still fails their checks.
std::string contents(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that is destroyed at the end of the statement, so the data is flushed
// and the file closed before the function returns.
void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Directory iteration has no defined order, so the names are sorted to make the result comparable.
// Subdirectories are named but not entered.
std::vector<std::string> listing(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a fresh directory of its own, so tests running in parallel do not see each
// other's files.
class ToolCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vornex-hdiutil-cli.XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so pattern holds the real directory
        // name only after this call. That is why root_ is set afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(ToolCommandLineTest, CreateMakesAZeroFilledImageOfTheGivenSize) {
    const fs::path image = root_ / "a b.dmg";
    // No device directory is passed, so this also shows that create works with the variable
    // absent. The space in the file name checks that the path is taken as one argument.
    const ToolResult result = runTool({"create", "-size", "4096", "-layout", "NONE", image}, std::nullopt);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // One comparison covers both length and content: a size of 4096 must give exactly 4096 bytes,
    // all zero.
    EXPECT_EQ(contents(image), std::string(4096, '\0'));
}

TEST_F(ToolCommandLineTest, CreateNeverReplacesAnExistingFileOrFollowsALink) {
    const fs::path existing = root_ / "existing.dmg";
    writeFile(existing, "keep me");
    const fs::path victim = root_ / "victim";
    writeFile(victim, "keep me too");
    const fs::path link = root_ / "link.dmg";
    // The link points at an existing file, so a tool that opened the link's target for writing
    // would damage victim. The contents are compared at the end because a failing status alone
    // would not show that.
    fs::create_symlink(victim, link);
    for (const fs::path& target : {existing, link}) {
        const ToolResult result = runTool({"create", "-size", "4096", "-layout", "NONE", target}, std::nullopt);
        EXPECT_NE(result.status, 0) << target;
        EXPECT_NE(result.err, "") << target;
    }
    EXPECT_EQ(contents(existing), "keep me");
    EXPECT_EQ(contents(victim), "keep me too");
}

TEST_F(ToolCommandLineTest, RefusesMalformedCommandLinesWithoutSideEffects) {
    const std::string image = root_ / "new.dmg";
    // Each entry breaks one command: a missing or unknown word, a missing value, an argument too
    // many, or a bad size. The sizes cover zero, a negative number, a unit suffix and a number
    // with more digits than 64 bits can hold.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"frobnicate"},
        {"create"},
        {"create", "-size", "4096", "-layout", "NONE"},
        {"create", "-layout", "NONE", image},
        {"create", "-size", "0", "-layout", "NONE", image},
        {"create", "-size", "-1", "-layout", "NONE", image},
        {"create", "-size", "4k", "-layout", "NONE", image},
        {"create", "-size", "99999999999999999999999", "-layout", "NONE", image},
        {"create", "-size", "4096", "-layout", "GPTSPUD", image},
        {"create", "-size", "4096", "-layout", "NONE", image, "extra"},
        {"create", "-size", "4096", "-layout"},
        {"attach", image},
        {"attach", "-nomount"},
        {"attach", "-nomount", image, "extra"},
        {"detach"},
        {"detach", "disk1", "disk2"},
        {"detach", "-image", image},
        {"detach", "-image", image, "disk1", "extra"},
        {"detach", "-volume", image, "disk1"},
        {"info"},
        {"info", "-xml"},
    };
    for (const auto& arguments : commandLines) {
        // The device directory is root_ as well, so a stray image and a stray device entry would
        // both land where the final listing looks.
        const ToolResult result = runTool(arguments, root_.string());
        std::string shown;
        for (const auto& argument : arguments) {
            shown += " " + argument;
        }
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_NE(result.err, "") << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
    EXPECT_TRUE(listing(root_).empty());
}

// The name is judged before the device directory is even opened: a bad name
// fails the same way whatever the setting.
TEST_F(ToolCommandLineTest, DetachRefusesMalformedNamesBeforeLookingAnywhere) {
    // The bad forms include a partition name, a raw device name, a full path and a leading zero,
    // none of which may be shortened or normalised into a valid diskN.
    for (const char* name : {"disk", "../x", "disk1s1", "loop0", "rdisk0", "disk01", "/dev/disk0", ""}) {
        const ToolResult result = runTool({"detach", name}, "not/a/valid/setting");
        EXPECT_EQ(result.status, 1) << name;
        // The status is not enough here, because the unusable setting could also end the run with
        // 1. The message shows that the name was the reason.
        EXPECT_NE(result.err.find("is not a device name of the form diskN"), std::string::npos)
            << name << ": " << result.err;
    }
}

TEST_F(ToolCommandLineTest, RefusesDeviceDirectoriesThatOthersCouldChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: only a root-owned device directory is accepted";
    }
    const fs::path good = root_ / "dev";
    fs::create_directory(good);
    // The mode is set explicitly because create_directory applies the umask, which could otherwise
    // add or remove the very write bits under test.
    fs::permissions(good, fs::perms(0755));
    // The plain directory must be accepted first. Otherwise the refusals below could come from
    // something all the cases share, such as the location of root_.
    const ToolResult accepted = runTool({"info", "-plist"}, good.string());
    ASSERT_EQ(accepted.status, 0) << accepted.err;
    // An empty optional never equals a vector, so output that does not parse fails here too, not
    // just a list with entries in it.
    EXPECT_EQ(parseInfo(accepted.out), std::vector<ListedImage>{});

    const fs::path groupWritable = root_ / "group";
    fs::create_directory(groupWritable);
    fs::permissions(groupWritable, fs::perms(0775));
    const fs::path worldWritable = root_ / "world";
    fs::create_directory(worldWritable);
    // The sticky bit stops users from deleting each other's files but not from adding new ones, so
    // a directory in the style of /tmp must still be refused.
    fs::permissions(worldWritable, fs::perms(01777));
    const fs::path foreign = root_ / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms(0755));
    // The mode stays 0755, so the owner is the only thing that differs from the accepted
    // directory.
    ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(good, link);
    const fs::path file = root_ / "file";
    writeFile(file, "");

    // Several entries lead to the accepted directory by another spelling: a trailing slash, a dot,
    // a dot-dot or a doubled slash. They must fail on the spelling alone, since the directory
    // itself is fine.
    const std::string settings[] = {
        "",
        "dev",
        good.string() + "/",
        (root_ / "group" / ".." / "dev").string(),
        (root_ / "." / "dev").string(),
        root_.string() + "//dev",
        (root_ / "missing").string(),
        groupWritable.string(),
        worldWritable.string(),
        foreign.string(),
        link.string(),
        file.string(),
    };
    for (const auto& setting : settings) {
        const ToolResult result = runTool({"info", "-plist"}, setting);
        EXPECT_EQ(result.status, 1) << '"' << setting << '"';
        EXPECT_EQ(result.out, "") << '"' << setting << '"';
        EXPECT_NE(result.err, "") << '"' << setting << '"';
    }
    // Refusal has to come before anything is created in the directory.
    for (const fs::path& directory : {groupWritable, worldWritable, foreign}) {
        EXPECT_TRUE(listing(directory).empty()) << directory;
    }
}

}  // namespace
}  // namespace DiskImageToolTests
