// The daemon's operations called in process against a stand-in disk-image
// tool: a shell script that records each command line, prints canned output
// and exits with a canned status, per command. Nothing here needs root; the
// paths that end in a real device are covered by DaemonProcessTests.

#include "FSModule/Daemon/Daemon.h"

#include "FSModule/Foundation/DiskImage.h"
#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Logging/CapturingSink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Foundation::UUID;
using ZKFoundation::DiskImage;

namespace fs = std::filesystem;

// The same UUID twice: requests carry these bytes, while the expected file names and log lines use
// the text below. Change both together, or every expected image path and log line goes wrong. The
// text is upper case, and one of the deactivation cases relies on that.
const UUID volume(UUID::Bytes {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                               0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F});
const std::string volumeText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// A file that does not exist reads as an empty string, because the iterators of an unopened stream
// are at their end at once. takeCalls() relies on this when the tool has not run.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the data is in the file before a tool run can look for it.
void writeFile(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The listing "info -plist" prints: each image with its "dev-entry" values.
std::string listing(const std::vector<std::pair<std::string, std::string>>& images) {
    // Paths and device names go into the XML unescaped, so callers must not pass text with "&" or
    // "<". An empty list still gives a well-formed listing with an empty array.
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict><key>images</key><array>\n";
    for (const auto& [path, devEntry] : images) {
        xml << "<dict><key>image-path</key><string>" << path << "</string><key>system-entities</key><array>"
            << "<dict><key>dev-entry</key><string>" << devEntry << "</string></dict></array></dict>\n";
    }
    xml << "</array></dict>\n</plist>\n";
    return xml.str();
}

// {"Operation": operation, key: value}.
XPC::Object request(std::string_view operation, std::string_view key, XPC::Object value) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string(operation));
    request.set(key, std::move(value));
    return request;
}

XPC::Object activateRequest(XPC::Object identifier) { return request("device-activate", "Identifier", identifier); }

XPC::Object deactivateRequest(XPC::Object bsdName) { return request("device-deactivate", "BSDName", bsdName); }

class DaemonHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name into this string, so it must be modifiable and is read
        // again below. The path is then canonicalised, so that the strings the tests expect do not
        // depend on links in the temporary directory's own path.
        std::string pattern = (fs::temp_directory_path() / "vornex-daemon-handlers.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = fs::weakly_canonical(pattern);
        images_ = scratch_ / "images";
        // The script appends its arguments to "calls" first, so a run that fails is recorded too,
        // and prints its canned output whatever its status. A "once" status wins over a lasting
        // one. For "create -size 4096 -layout NONE <path>" the sixth argument is the path, which
        // is the file it makes. That step is reached only when no status is set for "create": even
        // a canned 0 exits before it.
        const fs::path tool = scratch_ / "tool";
        // A "create" that succeeds makes the file, as the real tool does.
        writeFile(tool, "#!/bin/sh\n"
                        "d='" + scratch_.string() + "'\n"
                        "echo \"$*\" >> \"$d/calls\"\n"
                        "if [ -f \"$d/output.$1\" ]; then cat \"$d/output.$1\"; fi\n"
                        "if [ -f \"$d/once.$1\" ]; then s=$(cat \"$d/once.$1\"); rm \"$d/once.$1\"; exit \"$s\"; fi\n"
                        "if [ -f \"$d/status.$1\" ]; then exit \"$(cat \"$d/status.$1\")\"; fi\n"
                        "if [ \"$1\" = create ]; then : > \"$6\"; fi\n"
                        "exit 0\n");
        fs::permissions(tool, fs::perms(0755));
        // The tool path is a setting of the whole process, so the old value is kept for TearDown()
        // to put back before other tests run.
        previousTool_ = DiskImage::toolPath();
        DiskImage::setToolPath(tool.string());
        // The image directory is only named here, not created. Some tests check that an activation
        // makes it or that a rejected request does not; a test that needs it beforehand creates it
        // with mode 0700.
        ZKDaemon::setTemporaryDirectory(images_.string());
        // The daemon looks for device nodes where the tool makes them; no task
        // of the daemon runs while the environment changes.
        devices_ = scratch_ / "dev";
        fs::create_directory(devices_);
        ASSERT_EQ(::setenv(DiskImageTool::deviceDirectoryVariable, devices_.c_str(), 1), 0);
        // Tests compare whole messages, including UUIDs, device names and image paths, so private
        // values have to appear in the captured records.
        Logging::setPrivateDataEnabled(true);
    }

    void TearDown() override {
        Logging::setPrivateDataEnabled(false);
        ::unsetenv(DiskImageTool::deviceDirectoryVariable);
        ZKDaemon::setTemporaryDirectory(ZKDaemon::defaultTemporaryDirectory);
        DiskImage::setToolPath(previousTool_);
        // The path is still empty when SetUp() stopped because no scratch directory could be made;
        // there is then nothing to delete.
        if (!scratch_.empty()) {
            fs::remove_all(scratch_);
        }
    }

    // Holds for every later run of the command in this test until it is set again; setting 0 does
    // not remove the file. The shell's command substitution drops the trailing newline, so "exit"
    // gets just the number.
    void setStatus(const std::string& command, int status) const {
        writeFile(scratch_ / ("status." + command), std::to_string(status) + "\n");
    }
    // The status of the next run of `command` only.
    void setStatusOnce(const std::string& command, int status) const {
        // The script deletes this file as it reads it. The run after that falls back to the
        // lasting status if one is set, and otherwise succeeds.
        writeFile(scratch_ / ("once." + command), std::to_string(status) + "\n");
    }
    // The text is printed exactly as given, also by a run that then fails. A test can therefore
    // pair a valid listing with a failing status and show that the status decides.
    void setOutput(const std::string& command, const std::string& output) const {
        writeFile(scratch_ / ("output." + command), output);
    }

    // The tool's command lines since the last call, one per run.
    std::vector<std::string> takeCalls() const {
        // The script joins the arguments with single spaces, so one argument containing a space
        // looks the same as two. Deleting the file makes the next call start from nothing;
        // deleting a file that is not there is no error.
        std::vector<std::string> calls;
        std::istringstream stream(readFile(scratch_ / "calls"));
        for (std::string line; std::getline(stream, line);) {
            calls.push_back(line);
        }
        fs::remove(scratch_ / "calls");
        return calls;
    }

    // The daemon's log lines since the last call, as "<Level> <message>".
    std::vector<std::string> takeLines() {
        // Clearing the sink drops records of other categories as well, although they are not
        // returned. Calling this once per step keeps the lines of one request out of the
        // expectations for the next.
        std::vector<std::string> lines;
        for (const Logging::Record& record : log_.records()) {
            if (record.subsystem == "com.orvane.vornex" && record.category == "daemon") {
                lines.push_back(std::string(Logging::name(record.level)) + " " + record.message);
            }
        }
        log_.clear();
        return lines;
    }

    // The requests as root sends them: the user's own rules are tested with
    // real devices (DaemonDeviceTests).
    static XPC::Object activate(XPC::Object request) {
        // The task gets its own copy of this object, yet the caller reads the result from here, so
        // copies must refer to the same dictionary. runBlocking() returns only when the operation
        // is over, which makes the reply complete when it is returned.
        XPC::Object reply = XPC::Object::dictionary();
        Concurrency::runBlocking([request, reply] { return ZKDaemon::deviceActivateFor(request, reply, 0); });
        return reply;
    }

    // There is no reply to a deactivation, so the tests judge it by the tool's command lines, the
    // log and the files that are left.
    static void deactivate(XPC::Object request) {
        Concurrency::runBlocking([request] { return ZKDaemon::deviceDeactivateFor(request, 0); });
    }

    // The path the tool gives device `name`.
    std::string device(const std::string& name) const { return (devices_ / name).string(); }

    // The image path an activation of `volume` uses.
    std::string imagePath() const { return (images_ / (volumeText + ".dmg")).string(); }

    Logging::CapturingSink log_;
    fs::path scratch_;
    fs::path images_;
    fs::path devices_;
    std::string previousTool_;
};

TEST_F(DaemonHandlerTest, ActivationWithoutAUUIDIdentifierLeavesTheReplyEmpty) {
    // Sixteen bytes is the length of a UUID, and the string case holds a valid UUID as text. Both
    // are turned down for their type, not for their size or content.
    const std::uint8_t bytes[16] = {};
    for (XPC::Object identifier : {XPC::Object(), XPC::Object::string(volumeText), XPC::Object::data(bytes, 16)}) {
        const XPC::Object reply = activate(activateRequest(identifier));
        // An invalid message gets no "Success" key at all, whereas a valid request that fails gets
        // exactly one key, "Success" with the value false.
        EXPECT_EQ(reply.count(), 0u) << reply.description();
        EXPECT_EQ(takeLines(), std::vector<std::string> {"Error Received invalid 'device-activate' message"});
    }
    EXPECT_TRUE(takeCalls().empty());
    // The message is rejected before the image directory is prepared, so a malformed request
    // leaves no trace on disk.
    EXPECT_FALSE(fs::exists(images_));
}

TEST_F(DaemonHandlerTest, AFailedCreationIsReportedAndNothingIsAttached) {
    setStatus("create", 1);
    const XPC::Object reply = activate(activateRequest(XPC::Object::uuid(volume.bytes())));
    EXPECT_EQ(reply.count(), 1u) << reply.description();
    EXPECT_EQ(reply.get("Success").boolValue(), false);
    EXPECT_EQ(takeCalls(), std::vector<std::string> {"create -size 4096 -layout NONE " + imagePath()});
    EXPECT_EQ(takeLines(), (std::vector<std::string> {
                               "Error Received 'device-activate' message for " + volumeText,
                               "Error Failed to activate device: DiskImage.Error.createFailed",
                           }));

    // The private directory was made for the image, closed to everyone else.
    struct stat status {};
    // lstat() does not follow a link, so a link to a directory would fail the check below. The
    // mask 07777 also covers the set-id and sticky bits, which means the mode has to be 0700
    // exactly.
    ASSERT_EQ(::lstat(images_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());
}

// Every way an activation can fail after the image was made: what it attached
// is detached (naming its image) and the image deleted; nothing but a block
// device in the tool's device directory is written to.
TEST_F(DaemonHandlerTest, AnActivationThatFailsAfterCreatingUndoesWhatItMade) {
    const fs::path target = scratch_ / "target";  // what a planted link points to
    const std::string detach = "detach -image " + imagePath() + " disk5";
    struct Case {
        const char* name;
        int attachStatus;
        std::string attachOutput;
        std::function<void()> plant;  // what lies in the device directory
        int detachStatus;
        std::string error;
        bool detached;      // a detach was asked for
        bool imageRemains;  // the image stays (its device could not be detached)
    };
    // The returned function captures the path by value because it runs later, when the parameter
    // may refer to a temporary that is gone. The 4096 zero bytes are the pattern checked at the
    // end: a write by the daemon, such as a UUID at the start, would change them.
    const auto file = [&](const fs::path& path) { return [path] { writeFile(path, std::string(4096, '\0')); }; };
    const auto nothing = [] {};
    // Without a device name there is nothing to detach, and the image is deleted. "cdrom7" is a
    // name the daemon will not pass to a detach, so its image stays, as it does when a detach
    // fails. A "disk5" outside the device directory is still detached by name. The tab after
    // "disk5" in the missing-device case must not become part of the name, since the expected
    // detach ends in plain "disk5".
    const std::vector<Case> cases = {
        {"attach fails", 2, "", nothing, 0, "DiskImage.Error.attachFailed", false, false},
        {"attach prints nothing", 0, "", nothing, 0, "DiskImage.Error.attachDeviceLookupFailed", false, false},
        {"name not a disk", 0, (devices_ / "cdrom7").string() + "\n", file(devices_ / "cdrom7"), 0,
         "ZKDaemon.Error.illegalDeviceName", false, true},
        {"outside the device directory", 0, (scratch_ / "disk5").string() + "\n", file(scratch_ / "disk5"), 0,
         "ZKDaemon.Error.illegalDeviceName", true, false},
        {"device missing", 0, (devices_ / "disk5").string() + "\t\n", nothing, 0, "No such file or directory", true,
         false},
        {"device is a link", 0, (devices_ / "disk5").string() + "\n",
         [&] { fs::create_symlink(target, devices_ / "disk5"); }, 0, "Too many levels of symbolic links", true, false},
        {"device is a file", 0, (devices_ / "disk5").string() + "\n", file(devices_ / "disk5"), 0,
         "Block device required", true, false},
        {"detach fails too", 0, (devices_ / "disk5").string() + "\n", nothing, 1, "No such file or directory", true,
         true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts afresh, or a node or image left by the one before would decide the
        // outcome. The device directory has to exist before the case plants its file in it; the
        // image directory is left for the activation to make.
        for (const fs::path& directory : {devices_, images_}) {
            fs::remove_all(directory);
        }
        fs::create_directory(devices_);
        fs::remove(scratch_ / "disk5");
        writeFile(target, std::string(4096, '\0'));
        testCase.plant();
        setStatus("attach", testCase.attachStatus);
        setOutput("attach", testCase.attachOutput);
        setStatus("detach", testCase.detachStatus);

        const XPC::Object reply = activate(activateRequest(XPC::Object::uuid(volume.bytes())));
        EXPECT_EQ(reply.count(), 1u) << reply.description();
        EXPECT_EQ(reply.get("Success").boolValue(), false);
        std::vector<std::string> calls = {"create -size 4096 -layout NONE " + imagePath(),
                                          "attach -nomount " + imagePath()};
        // Undoing comes before reporting: a failed detach is logged ahead of the activation's own
        // error, and that error stays the original cause. For "detach fails too" the order is
        // received, detachFailed, then "No such file or directory".
        std::vector<std::string> lines = {"Error Received 'device-activate' message for " + volumeText};
        if (testCase.detached) {
            calls.push_back(detach);
            if (testCase.detachStatus != 0) {
                lines.push_back("Error Failed to detach disk image: DiskImage.Error.detachFailed");
            }
        }
        lines.push_back("Error Failed to activate device: " + testCase.error);
        EXPECT_EQ(takeCalls(), calls);
        EXPECT_EQ(takeLines(), lines);
        EXPECT_EQ(fs::exists(imagePath()), testCase.imageRemains);
        for (const fs::path& written : {target, devices_ / "cdrom7", devices_ / "disk5", scratch_ / "disk5"}) {
            // The link itself is not followed here, so a planted link is skipped and the file it
            // points to is checked through its own entry in the list. Paths that a case did not
            // create are skipped as well.
            if (fs::is_regular_file(fs::symlink_status(written))) {
                EXPECT_EQ(readFile(written), std::string(4096, '\0')) << written;
            }
        }
        // symlink_status() makes this fail for a dangling link too, which a plain exists() would
        // not see.
        EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / "rdisk5"))) << "no node is made";
    }
}

TEST_F(DaemonHandlerTest, AnImageThatWasThereBeforeIsNeverDeleted) {
    fs::create_directory(images_);
    // With a wider mode the directory itself would be refused, and the test would pass without
    // "create" ever being run.
    fs::permissions(images_, fs::perms(0700));
    writeFile(imagePath(), "someone's");
    // The status is also needed because the script's successful "create" would empty the existing
    // file. Since the activation did not make this image, its clean-up must leave the content as
    // it was.
    setStatus("create", 1);  // the real tool refuses to create over a file
    const XPC::Object reply = activate(activateRequest(XPC::Object::uuid(volume.bytes())));
    EXPECT_EQ(reply.get("Success").boolValue(), false);
    EXPECT_EQ(readFile(imagePath()), "someone's");
}

TEST_F(DaemonHandlerTest, ATemporaryDirectoryThatIsNotPrivateIsRefused) {
    const fs::path open = scratch_ / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0755));
    const fs::path target = scratch_ / "target";
    fs::create_directory(target);
    // This directory has the right mode and owner, so the cases that reach it through a link,
    // through ".." or with a trailing slash can fail only because of how the path is written.
    fs::permissions(target, fs::perms(0700));
    fs::create_directory_symlink(target, scratch_ / "link");
    writeFile(scratch_ / "file", "");
    struct Case {
        std::string path;
        std::string error;
    };
    // The "missing/images" case shows that only the last component is ever created, not its
    // parents. The last four are refused for their form: relative, containing "..", ending in a
    // slash, or empty.
    std::vector<Case> cases = {
        {open.string(), "Operation not permitted"},
        {(scratch_ / "link").string(), "Not a directory"},
        {(scratch_ / "file").string(), "Not a directory"},
        {(scratch_ / "missing" / "images").string(), "No such file or directory"},
        {"relative/images", "Invalid argument"},
        {(scratch_ / ".." / scratch_.filename() / "target").string(), "Invalid argument"},
        {target.string() + "/", "Invalid argument"},
        {"", "Invalid argument"},
    };
    // Only root can give a directory to another user, so this case is added only then. Its mode is
    // 0700, which leaves the owner as the one thing wrong with it.
    if (::geteuid() == 0) {
        const fs::path foreign = scratch_ / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms(0700));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign.string(), "Operation not permitted"});
    }
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        ZKDaemon::setTemporaryDirectory(testCase.path);
        const XPC::Object reply = activate(activateRequest(XPC::Object::uuid(volume.bytes())));
        EXPECT_EQ(reply.get("Success").boolValue(), false);
        // The directory is checked before the tool is started, so not even a "create" is recorded.
        EXPECT_TRUE(takeCalls().empty());
        EXPECT_EQ(takeLines().back(), "Error Failed to activate device: " + testCase.error);
    }
    EXPECT_EQ(fs::status(open).permissions(), fs::perms(0755)) << "a refused directory is left as it is";
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(DaemonHandlerTest, DeactivationWithoutAStringNameOnlyLogs) {
    // A missing name and a number are both invalid messages. They are told apart from a string
    // that is no disk name, which gets the illegalDeviceName error instead.
    for (XPC::Object name : {XPC::Object(), XPC::Object::int64(4)}) {
        deactivate(deactivateRequest(name));
        EXPECT_EQ(takeLines(), std::vector<std::string> {"Error Received invalid 'device-deactivate' message"});
    }
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(DaemonHandlerTest, OnlyDiskNamesReachTheTool) {
    // Accepted names are "disk" and a number, such as "disk7" elsewhere in these tests. Each of
    // these misses that form by a little: no digits, something before or after them, another
    // prefix, or a path. The whole string has to match, so "disk4" followed by a newline is
    // refused too.
    for (const char* name : {"", "disk", "rdisk4", "disk4s1", "disk-4", "disk 4", "disk4/", "loop0", "../disk4",
                             "disk4\n", "/dev/disk4"}) {
        SCOPED_TRACE(name);
        deactivate(deactivateRequest(XPC::Object::string(name)));
        // The name is checked before the daemon asks for the listing, so there is no "info" run
        // either.
        EXPECT_TRUE(takeCalls().empty());
        EXPECT_EQ(takeLines(), (std::vector<std::string> {
                                   std::string("Error Received 'device-deactivate' message for ") + name,
                                   "Error Failed to detach disk image: ZKDaemon.Error.illegalDeviceName",
                               }));
    }
}

TEST_F(DaemonHandlerTest, TheDaemonsOwnImageIsDetachedAndRemovedEvenWhenTheDetachFails) {
    fs::create_directory(images_);
    fs::permissions(images_, fs::perms(0700));
    // The image is written anew in each round because the round before removed it, although in the
    // second round the detach fails.
    for (const int detachStatus : {0, 1}) {
        SCOPED_TRACE(detachStatus);
        writeFile(imagePath(), std::string(4096, '\0'));
        // Listed in the tool's device directory; "/dev" is another directory.
        setOutput("info", listing({{"/elsewhere/other.dmg", device("disk70")},
                                   {"/elsewhere/third.dmg", "/dev/disk7"},
                                   {imagePath(), device("disk7")}}));
        setStatus("detach", detachStatus);

        // Only the third listed image may match: "disk70" merely begins with "disk7", and
        // "/dev/disk7" lies in another directory. Matching by prefix or by last path component
        // alone would pick the wrong image.
        deactivate(deactivateRequest(XPC::Object::string("disk7")));
        EXPECT_EQ(takeCalls(), (std::vector<std::string> {"info -plist", "detach -image " + imagePath() + " disk7"}));
        std::vector<std::string> expected = {"Error Received 'device-deactivate' message for disk7",
                                             "Info Detach disk image"};
        if (detachStatus != 0) {
            expected.push_back("Error Failed to detach disk image: DiskImage.Error.detachFailed");
        }
        expected.push_back("Info Remove disk image " + imagePath());
        EXPECT_EQ(takeLines(), expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(imagePath())));
    }

    // The image is gone already: the removal failure is logged.
    setStatus("detach", 0);
    // The canned listing from the loop is still in place, so the daemon finds the image's path
    // although the file is gone. "Remove disk image" is logged before the attempt, which is why
    // both it and the error appear.
    deactivate(deactivateRequest(XPC::Object::string("disk7")));
    EXPECT_EQ(takeCalls(), (std::vector<std::string> {"info -plist", "detach -image " + imagePath() + " disk7"}));
    EXPECT_EQ(takeLines(), (std::vector<std::string> {
                               "Error Received 'device-deactivate' message for disk7",
                               "Info Detach disk image",
                               "Info Remove disk image " + imagePath(),
                               "Error Failed to remove disk image: No such file or directory",
                           }));
}

TEST_F(DaemonHandlerTest, DevicesWithoutAnImageOfTheDaemonsOwnAreLeftAlone) {
    const std::string directory = images_.string();
    const std::string name = volumeText + ".dmg";
    std::string lowerCase = name;
    for (char& c : lowerCase) {
        // tolower() is undefined for negative values, hence the cast to unsigned char first. The
        // extension is lower case already, so only the UUID changes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct Case {
        const char* what;
        int infoStatus;
        std::string listed;  // the image path listed for /dev/disk7; empty: none
        std::string setting;  // the daemon's temporary directory
    };
    // Each path comes close to the daemon's own, the directory followed directly by an upper-case
    // UUID and ".dmg". "images" + "x/" defeats a plain prefix comparison. With no directory set,
    // "/" + name is just what joining an empty directory and the name would give, so an unusable
    // setting has to be ruled out before paths are compared.
    const std::vector<Case> cases = {
        {"nothing attached as disk7", 0, "", directory},
        {"image elsewhere", 0, (scratch_ / name).string(), directory},
        {"directory name as a prefix", 0, directory + "x/" + name, directory},
        {"in a subdirectory", 0, directory + "/sub/" + name, directory},
        {"not named after a UUID", 0, directory + "/notes.dmg", directory},
        {"lower-case UUID", 0, directory + "/" + lowerCase, directory},
        {"without the extension", 0, directory + "/" + volumeText, directory},
        {"the directory itself", 0, directory, directory},
        // No usable directory set: nothing counts as the daemon's own.
        {"no directory set", 0, "/" + name, ""},
        {"relative directory set", 0, "images/" + name, "images"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // An image of the daemon's own is listed in every case, but as disk70. It must not be
        // taken for the device behind disk7.
        std::vector<std::pair<std::string, std::string>> images = {{directory + "/" + name, device("disk70")}};
        if (!testCase.listed.empty()) {
            images.emplace_back(testCase.listed, device("disk7"));
        }
        setOutput("info", listing(images));
        setStatus("info", testCase.infoStatus);
        ZKDaemon::setTemporaryDirectory(testCase.setting);

        deactivate(deactivateRequest(XPC::Object::string("disk7")));
        // The listing succeeded, so its answer is final: it is not asked for again, and no detach
        // follows.
        EXPECT_EQ(takeCalls(), std::vector<std::string> {"info -plist"});
        EXPECT_EQ(takeLines(), (std::vector<std::string> {
                                   "Error Received 'device-deactivate' message for disk7",
                                   "Error Failed to detach disk image: ZKDaemon.Error.foreignDevice",
                               }));
    }
}

TEST_F(DaemonHandlerTest, AFailedListingIsAskedForAgainAndNeverTakenForAForeignDevice) {
    fs::create_directory(images_);
    fs::permissions(images_, fs::perms(0700));
    const std::vector<std::string> listed = {"info -plist", "detach -image " + imagePath() + " disk7"};
    const std::vector<std::string> given = {"Error Received 'device-deactivate' message for disk7",
                                            "Info Detach disk image", "Info Remove disk image " + imagePath()};

    // One failed listing: the second finds the device, which goes back.
    writeFile(imagePath(), std::string(4096, '\0'));
    setOutput("info", listing({{imagePath(), device("disk7")}}));
    // The failing run still prints the valid listing, so it is the exit status that makes the
    // daemon ask again. No lasting status is set for "info" yet, so the second run succeeds.
    setStatusOnce("info", 1);
    deactivate(deactivateRequest(XPC::Object::string("disk7")));
    EXPECT_EQ(takeCalls(), (std::vector<std::string> {"info -plist", "info -plist", listed[1]}));
    // A failed try that is made good by a later one leaves nothing in the log; the lines are those
    // of an ordinary deactivation.
    EXPECT_EQ(takeLines(), given);
    EXPECT_FALSE(fs::exists(fs::symlink_status(imagePath())));

    // A listing that keeps failing is the tool's error, after three tries;
    // nothing is detached or removed.
    writeFile(imagePath(), std::string(4096, '\0'));
    setStatus("info", 2);
    deactivate(deactivateRequest(XPC::Object::string("disk7")));
    EXPECT_EQ(takeCalls(), (std::vector<std::string> {"info -plist", "info -plist", "info -plist"}));
    EXPECT_EQ(takeLines(), (std::vector<std::string> {
                               "Error Received 'device-deactivate' message for disk7",
                               "Error Failed to detach disk image: DiskImage.Error.infoFailed",
                           }));
    // An unknown answer is not a reason to delete: the image may still back an attached device, so
    // it stays.
    EXPECT_TRUE(fs::exists(imagePath()));

    // A tool that cannot be started is asked for again too.
    DiskImage::setToolPath((scratch_ / "missing-tool").string());
    // No script runs now, so there are no command lines to count. The log has the system's error
    // for the missing program instead of infoFailed, which stands for a tool that ran and failed.
    deactivate(deactivateRequest(XPC::Object::string("disk7")));
    EXPECT_EQ(takeLines(), (std::vector<std::string> {
                               "Error Received 'device-deactivate' message for disk7",
                               "Error Failed to detach disk image: No such file or directory",
                           }));
    EXPECT_TRUE(fs::exists(imagePath()));
}

TEST_F(DaemonHandlerTest, AListingThatCannotBeDecodedStopsTheDeactivation) {
    // The listed image has no "image-path" key, while the XML itself is well formed.
    setOutput("info", "<plist version=\"1.0\"><dict><key>images</key><array><dict><key>system-entities</key>"
                      "<array/></dict></array></dict></plist>\n");
    deactivate(deactivateRequest(XPC::Object::string("disk7")));
    // One run only: a tool that succeeded but printed something undecodable is not asked again,
    // unlike one that failed.
    EXPECT_EQ(takeCalls(), std::vector<std::string> {"info -plist"});
    EXPECT_EQ(takeLines(), (std::vector<std::string> {
                               "Error Received 'device-deactivate' message for disk7",
                               "Error Failed to detach disk image: A required key is missing",
                           }));
}

TEST(DaemonError, CasesAndPayloads) {
    using ZKDaemon::Error;
    EXPECT_EQ(Error::illegalDeviceName("cdrom").code(), 0);
    EXPECT_EQ(Error::illegalDeviceName("cdrom").bsdName(), "cdrom");
    EXPECT_EQ(Error::changingDeviceModeFailed(ENOENT).code(), 1);
    EXPECT_EQ(Error::changingDeviceModeFailed(ENOENT).errorNumber(), ENOENT);
    EXPECT_EQ(Error::foreignDevice("disk7").code(), 2);
    // The name is the same in both, so the case must take part in the comparison. The next line
    // checks that the payload does too.
    EXPECT_NE(Error::illegalDeviceName("disk7"), Error::foreignDevice("disk7"));
    EXPECT_NE(Error::changingDeviceModeFailed(ENOENT), Error::changingDeviceModeFailed(EPERM));
}

}  // namespace
