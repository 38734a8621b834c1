// The daemon program itself: its embedded property lists and requirements,
// and the program serving real requests with the real disk-image tool on real
// loop devices (root only). This test program is the daemon's client, with the
// application's identity. Each test gives the daemon a service directory and
// private image and device directories of its own (this process looks up
// devices in the same one), and afterwards detaches whatever is still
// attached from there, even when the test failed.

#include "FSModule/Daemon/Parameters.h"

#include "FSModule/Foundation/DiskImage.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/CodeSigning/Requirement.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Bundle.h"
#include "tests/FSModule/Daemon/DaemonProgram.h"
#include "tests/FSModule/XPC/OperationTestSupport.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"
#include "tests/support/QuiescentExit.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>

namespace {

using Foundation::UUID;
using Foundation::URL;
using XPC::Object;
using XPC::Testing::Child;
using ZKDaemon::Testing::DaemonProgram;
using ZKFoundation::DiskImage;
using ZKXPC::Testing::request;

namespace fs = std::filesystem;

// The build passes the path in as a macro. The same binary is read for its embedded lists here and
// started as a process by the fixture below.
constexpr const char* daemonProgram = DAEMON_PROGRAM;

// ---------------------------------------------------------------------------
// What the program carries for the service manager and the installer.

struct PlistDeleter {
    // `plist_free` releases the whole tree. Nodes got from `plist_dict_get_item` or
    // `plist_array_get_item` are borrowed from the root, so they may be used only while the
    // `Plist` that owns it is alive, and must not be freed themselves.
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Gives a null `Plist` when the program has no such list or its bytes do not parse, because `root`
// then stays null. Callers therefore assert on the result before they look anything up in it.
Plist embedded(XPC::EmbeddedPropertyList which) {
    const auto bytes = XPC::embeddedPropertyList(daemonProgram, which);
    plist_t root = nullptr;
    if (bytes) {
        plist_from_memory(reinterpret_cast<const char*>(bytes->data()), static_cast<std::uint32_t>(bytes->size()), &root);
    }
    return Plist(root);
}

// Accepts the null that a lookup gives for a missing key. The marker text it returns then makes
// the comparison fail with a readable message instead of crashing. `plist_get_string_val` hands
// out an allocated copy, which is why the value is freed here.
std::string text(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return "(not a string)";
    }
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value;
    free(value);
    return result;
}

// A missing key and a value of another type both read as false, so a string "true" in the list
// does not pass for a boolean.
bool isTrue(plist_t node) {
    std::uint8_t value = 0;
    if (node != nullptr && plist_get_node_type(node) == PLIST_BOOLEAN) {
        plist_get_bool_val(node, &value);
    }
    return value != 0;
}

// An identity whose anchor is trusted, with the team the requirements are expected to name. The
// tests start from this and change one part at a time, so a rejection can be put down to that
// part.
CodeSigning::Identity anchored(std::string identifier, std::string team = "4RWN7XQ2PL") {
    return CodeSigning::Identity {std::move(team), std::move(identifier), true};
}

TEST(DaemonProgram, LaunchListDeclaresTheMachServiceAndTransactions) {
    const Plist launch = embedded(XPC::EmbeddedPropertyList::launch);
    ASSERT_TRUE(launch);
    plist_t root = launch.get();
    EXPECT_EQ(text(plist_dict_get_item(root, "Label")), "com.orvane.vornex.app.launchservice.daemon");
    EXPECT_EQ(text(plist_dict_get_item(root, "AssociatedBundleIdentifiers")), "com.orvane.vornex.app");
    EXPECT_TRUE(isTrue(plist_dict_get_item(root, "EnableTransactions")));
    plist_t services = plist_dict_get_item(root, "MachServices");
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(plist_dict_get_size(services), 1u);
    // The key is the same constant the client helpers below connect to, so the name the service
    // manager registers and the name clients look up cannot drift apart unnoticed.
    EXPECT_TRUE(isTrue(plist_dict_get_item(services, ZKDaemon::Parameters::machServiceName)));
    EXPECT_EQ(plist_dict_get_item(root, "UserName"), nullptr) << "the system domain runs it as root";
}

TEST(DaemonProgram, InformationListNamesTheProgramVersionTwoAndOnlyTheInstallerMayInstallIt) {
    const Plist information = embedded(XPC::EmbeddedPropertyList::information);
    ASSERT_TRUE(information);
    plist_t root = information.get();
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleName"}) {
        EXPECT_EQ(text(plist_dict_get_item(root, key)), "com.orvane.vornex.app.launchservice.daemon") << key;
    }
    EXPECT_EQ(text(plist_dict_get_item(root, "CFBundleVersion")), "2");
    EXPECT_EQ(text(plist_dict_get_item(root, "LSMinimumSystemVersion")), "12.0");

    plist_t clients = plist_dict_get_item(root, "SMAuthorizedClients");
    ASSERT_NE(clients, nullptr);
    // Fatal on purpose, since entry 0 is read next. A second entry would also let another program
    // install the daemon.
    ASSERT_EQ(plist_array_get_size(clients), 1u);
    const auto installers = CodeSigning::Requirement::parse(text(plist_array_get_item(clients, 0)));
    ASSERT_TRUE(installers) << "the installer's requirement must be one our code-signing layer can check";
    // One identity that matches in full, then one with the wrong identifier, then one with the
    // wrong team: the requirement has to test both parts.
    EXPECT_TRUE(installers->isSatisfied(anchored("com.orvane.vornex.app.xpcservice.installer")));
    EXPECT_FALSE(installers->isSatisfied(anchored("com.orvane.vornex.app")));
    EXPECT_FALSE(installers->isSatisfied(anchored("com.orvane.vornex.app.xpcservice.installer", "OTHERTEAM0")));
}

TEST(DaemonProgram, PeerRequirementAdmitsTheInstallerTheApplicationAndTheModuleOnly) {
    // The server stops the program at start when its requirement does not parse.
    const auto requirement = CodeSigning::Requirement::parse(ZKDaemon::Parameters::peerCodeSigningRequirements());
    ASSERT_TRUE(requirement);
    for (const char* identifier : {"com.orvane.vornex.app.xpcservice.installer", "com.orvane.vornex.app",
                                   "com.orvane.vornex.app.fsmodule.vornex"}) {
        EXPECT_TRUE(requirement->isSatisfied(anchored(identifier))) << identifier;
        // Identifier and team stay right and only the anchor is taken away. The check after it
        // does the reverse, with a trusted anchor and a foreign team.
        CodeSigning::Identity unanchored = anchored(identifier);
        unanchored.anchorTrusted = false;
        EXPECT_FALSE(requirement->isSatisfied(unanchored)) << identifier;
        EXPECT_FALSE(requirement->isSatisfied(anchored(identifier, "OTHERTEAM0"))) << identifier;
    }
    // Team and anchor are right here, so it is the list of identifiers alone that must turn this
    // one away.
    EXPECT_FALSE(requirement->isSatisfied(anchored("com.orvane.vornex.app.launchservice.broker")));
}

// ---------------------------------------------------------------------------
// The program serving requests.

/// Sends `message` one way, as the module sends "device-deactivate", and waits
/// until the daemon has ended the connection, which it does once the handler
/// has finished. True when it did.
bool sendOneWay(const Object& message) {
    auto connection = XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName);
    auto events = XPC::Testing::makeInbox<Object>();
    // The handler is in place before `activate`, as XPC requires, so the end of the connection
    // cannot arrive unseen.
    connection->setEventHandler(XPC::Testing::post(events));
    connection->activate();
    connection->sendMessage(message);
    // Blocks until the first event. No reply comes for a one-way message, so this event is the
    // only sign that the daemon is done, and the tests look at nodes and files only after it. Any
    // other event gives false.
    const bool ended = events->take() == XPC::errorConnectionInterrupted();
    connection->cancel();
    return ended;
}

// Opens a new connection for each request, so calls made at the same time from several threads do
// not share one.
Object call(const Object& message) {
    return ZKXPC::Testing::call(XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName), message);
}

// The identifier travels as an XPC uuid of 16 raw bytes, the same bytes that are later expected at
// the start of the device.
Object activateRequest(const UUID& volume) {
    Object message = request("device-activate");
    message.set("Identifier", Object::uuid(volume.bytes()));
    return message;
}

// Takes the bare name from an activation reply, such as "disk3", not the path of the node.
Object deactivateRequest(const std::string& bsdName) {
    Object message = request("device-deactivate");
    message.set("BSDName", Object::string(bsdName));
    return message;
}

// What cannot be read stays zero: a file that does not open gives 16 zero bytes, and a short one
// is filled up with zeros. A missing device thus shows up as a mismatch with the volume's UUID.
std::array<std::uint8_t, 16> firstBytes(const std::string& path) {
    std::array<std::uint8_t, 16> bytes {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
}

class DaemonProcessTest : public ::testing::Test {
protected:
    // Skips where the machine cannot run these tests, then starts the daemon. The service
    // directory has to exist first because its path is an argument of the program.
    void SetUp() override {
        if (const auto reason = DiskImageToolTests::loopDevicesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        if (!CodeSigning::Identity::current().anchorTrusted) {
            GTEST_SKIP() << "this test program is writable by group or others (umask?), so the daemon's "
                            "requirement (anchor apple generic) can never admit it";
        }
        services_ = std::make_unique<XPC::Testing::ServiceDirectory>();
        daemon_ = std::make_unique<DaemonProgram>(daemonProgram, services_->path(), "daemon-process");
        root_ = daemon_->root();
        images_ = daemon_->images();
        // `DaemonProgram` returns early from its constructor when it cannot make its temporary
        // directory, leaving the root empty and no process. Checking this before `listening` tells
        // that failure from a daemon that did not start.
        ASSERT_FALSE(root_.empty());
        ASSERT_TRUE(daemon_->listening());
        // Affects this process only, for its own `DiskImage` calls; the daemon was already given
        // the same directory in its environment.
        ASSERT_EQ(::setenv(DiskImageTool::deviceDirectoryVariable, daemon_->devices().c_str(), 1), 0);
    }

    // Also runs after a skipped or failed `SetUp`, when the pointers may still be null, which
    // `reset` accepts.
    void TearDown() override {
        ::unsetenv(DiskImageTool::deviceDirectoryVariable);
        // The daemon goes before the directory it serves. Its destructor stops the process,
        // detaches leftovers and reports each of them as a test failure.
        daemon_.reset();
        services_.reset();
    }

    /// Reads the daemon's output up to its log line of `level` with `message`;
    /// false when none comes. Text arguments show as "<private>".
    bool logged(std::string_view level, std::string_view message) {
        // Matched against the end of the line, so the time stamp or whatever else comes first does
        // not matter, while a longer message with the same beginning does not match.
        const std::string ending = " " + std::string(level) + " [com.orvane.vornex:daemon] " + std::string(message);
        // Lines read are gone, including those that do not match. Successive calls must therefore
        // ask for messages in the order the daemon logs them, and a call that fails has used up
        // what was there.
        for (std::string line = daemon_->process().readLine(); !line.empty(); line = daemon_->process().readLine()) {
            if (line.ends_with(ending)) {
                return true;
            }
        }
        return false;
    }

    /// The path of the daemon's device node `name`.
    std::string node(const std::string& name) const { return daemon_->devicePath(name); }

    /// The image file an activation of `volume` creates.
    fs::path imageOf(const UUID& volume) const { return images_ / (volume.uuidString() + ".dmg"); }

    fs::path root_;
    // Not created by the harness: it does not exist until the daemon, or a test, makes it.
    fs::path images_;
    // Declared before `daemon_`, so that it also outlives the daemon when the members are
    // destroyed.
    std::unique_ptr<XPC::Testing::ServiceDirectory> services_;
    std::unique_ptr<DaemonProgram> daemon_;
};

TEST_F(DaemonProcessTest, AnswersVersionTwo) {
    const Object reply = call(request("version"));
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    EXPECT_EQ(reply.get("Version").int64Value(), 2);
}

TEST_F(DaemonProcessTest, EachVolumeGetsItsOwnDeviceCarryingItsUUIDAndGivesItBack) {
    const UUID volumes[2];
    // Both activations at once: their tool runs overlap.
    std::array<std::future<Object>, 2> replies;
    for (std::size_t i = 0; i < 2; ++i) {
        // `std::launch::async` gives each call its own thread. With the default policy a call
        // could be deferred until `get`, and the two activations would run one after the other.
        replies[i] = std::async(std::launch::async, [volume = volumes[i]] { return call(activateRequest(volume)); });
    }
    std::array<std::string, 2> names;
    for (std::size_t i = 0; i < 2; ++i) {
        const Object reply = replies[i].get();
        ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
        EXPECT_EQ(reply.count(), 2u) << reply.description();
        EXPECT_EQ(reply.get("Success").boolValue(), true) << reply.description();
        const std::string* name = reply.get("BSDName").stringValue();
        ASSERT_NE(name, nullptr);
        // `regex_match` needs the whole string to fit, so "disk3" passes but "rdisk3", "disk3s1"
        // and a full path do not. It is fatal because the name is used to build paths below.
        ASSERT_TRUE(std::regex_match(*name, std::regex("disk[0-9]+"))) << *name;
        names[i] = *name;
    }
    EXPECT_NE(names[0], names[1]);

    struct stat directory {};
    ASSERT_EQ(::lstat(images_.c_str(), &directory), 0);
    // The mask keeps the permission bits and drops the file type. Only the owner may enter the
    // directory that holds the images.
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        // The device starts with the UUID of the volume it was activated for. With two volumes in
        // flight this also shows that the replies were not swapped.
        EXPECT_EQ(firstBytes(node(names[i])), volumes[i].bytes());
        // The raw node, "rdisk3" beside "disk3", is a block device here too, and both are open to
        // all users.
        for (const std::string& path : {node(names[i]), node("r" + names[i])}) {
            struct stat status {};
            ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
            EXPECT_TRUE(S_ISBLK(status.st_mode)) << path;
            EXPECT_EQ(status.st_mode & 07777, 0666u) << path;
        }
        EXPECT_EQ(fs::file_size(imageOf(volumes[i])), 4096u);
        const auto image = Concurrency::runBlocking([name = names[i]] { return DiskImage::url(name); });
        EXPECT_EQ(image, URL::fileURLWithPath(imageOf(volumes[i]).string()));
    }

    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(sendOneWay(deactivateRequest(names[i])));
        // `symlink_status` does not follow links, so a dangling link left in place of the node
        // would still count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(node(names[i]))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(node("r" + names[i]))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(imageOf(volumes[i]))));
        EXPECT_EQ(Concurrency::runBlocking([name = names[i]] { return DiskImage::url(name); }), std::nullopt);
        // These three must stay in this order, as each reads on from where the last one stopped.
        // The first also skips the lines left over from the activations.
        EXPECT_TRUE(logged("Error", "Received 'device-deactivate' message for <private>"));
        EXPECT_TRUE(logged("Info", "Detach disk image"));
        EXPECT_TRUE(logged("Info", "Remove disk image <private>"));
    }
    EXPECT_TRUE(DiskImageToolTests::loopDevicesBackedUnder(root_).empty());
}

TEST_F(DaemonProcessTest, AFailedCreationRepliesFalseAndLeavesNothingAttached) {
    const UUID volume;
    // The tool refuses to create over an existing file.
    fs::create_directory(images_);
    // The same mode the daemon gives the directory when it makes it, so the existing image file
    // remains the one thing in the way.
    fs::permissions(images_, fs::perms(0700));
    std::ofstream(imageOf(volume)) << "mine";

    const Object reply = call(activateRequest(volume));
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    // A failure carries "Success" alone, without a "BSDName".
    EXPECT_EQ(reply.count(), 1u) << reply.description();
    EXPECT_EQ(reply.get("Success").boolValue(), false);
    EXPECT_TRUE(logged("Error", "Received 'device-activate' message for <private>"));
    EXPECT_TRUE(logged("Error", "Failed to activate device: <private>"));

    EXPECT_TRUE(DiskImageToolTests::loopDevicesBackedUnder(root_).empty());
    const auto listed = DiskImageToolTests::parseInfo(DiskImageToolTests::runTool({"info", "-plist"}, daemon_->devices().string()).out);
    ASSERT_TRUE(listed);
    for (const auto& image : *listed) {
        // The trailing slash keeps a sibling directory whose name merely starts with the root's
        // from matching.
        EXPECT_FALSE(image.imagePath.starts_with(root_.string() + "/")) << image.imagePath;
    }
    std::string contents;
    std::getline(std::ifstream(imageOf(volume)), contents);
    // Cleaning up after the failure must not delete or overwrite a file the daemon did not create.
    EXPECT_EQ(contents, "mine");
}

TEST_F(DaemonProcessTest, AnActivationWithoutIdentifierGetsAnEmptyReply) {
    const Object reply = call(request("device-activate"));
    ASSERT_EQ(reply.type(), XPC::Type::dictionary) << reply.description();
    // An invalid request is answered with an empty dictionary, which differs from the "Success" of
    // false that a failed activation gets.
    EXPECT_EQ(reply.count(), 0u) << reply.description();
    EXPECT_TRUE(logged("Error", "Received invalid 'device-activate' message"));
    // The request is turned down before anything is made on disk, the image directory included.
    EXPECT_FALSE(fs::exists(images_));
}

TEST_F(DaemonProcessTest, ADeviceTheDaemonDidNotCreateStaysAttached) {
    // Attached by someone else, from outside the daemon's directory.
    const URL foreign = URL::fileURLWithPath((root_ / "foreign.dmg").string());
    // The image lies beside the image directory, not in it, but still under `root_`, so the
    // harness can clean up if the test stops early.
    Concurrency::runBlocking([foreign] { return DiskImage::create(foreign, 4096); });
    const URL device = Concurrency::runBlocking([foreign] { return DiskImage::attach(foreign); });
    const std::string name = device.lastPathComponent();

    // True although the detach fails: the connection ends once the handler has finished, whatever
    // came of it. The failure shows only in the log and in the device that is still there.
    EXPECT_TRUE(sendOneWay(deactivateRequest(name)));
    EXPECT_TRUE(logged("Error", "Failed to detach disk image: <private>"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(node(name))));
    EXPECT_EQ(Concurrency::runBlocking([name] { return DiskImage::url(name); }), foreign);
    EXPECT_TRUE(fs::exists(foreign.path()));

    // The test detaches its own device, since `DaemonProgram` would otherwise report it as left
    // attached.
    Concurrency::runBlocking([name] { return DiskImage::detach(name); });
}

}  // namespace
