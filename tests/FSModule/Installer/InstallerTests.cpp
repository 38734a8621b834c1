// The "install" handler in this process, against helpers served here on the
// helpers' Mach services: which helpers it asks and installs, in which
// order, with which log lines, and the error it throws. This test program
// carries the installer's identity and information property list, so the
// real daemon and broker programs accept it as the one who may install them.

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "AsyncGate.h"
#include "FSModule/Common/Loggers.h"
#include "FSModule/XPC/ServiceHost.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "InstallerTestSupport.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/FSModule/Foundation/TaskErrors.h"
#include "tests/support/QuiescentExit.h"

namespace ZKInstaller {
namespace {

using Concurrency::Task;
using Logging::Level;
using ZKXPC::XPCLegacyServer;
using InstallError = ZKXPC::XPCProtocol::Install::Error;
using namespace Testing;

/// How a stand-in helper answers "version".
enum class Answer { two, three, text, stall };

/// A stand-in helper on `identifier`'s Mach service that answers "version"
/// as told and counts the queries.
class StandIn {
public:
    // `gate_` has its own initialiser, so it already exists when the handler below captures it.
    // The counter and the gate are shared pointers copied into the handler, which therefore never
    // reaches back into the StandIn through `this`.
    StandIn(const std::string& identifier, Answer answer) : queries_(std::make_shared<std::atomic<int>>(0)) {
        // This server only builds the handler table and is never run; its callback aborts the test
        // program if anything calls it.
        XPCLegacyServer server([] { std::abort(); });
        server.registerOperation("version", XPCLegacyServer::ReplyHandler(
                                                [answer, queries = queries_, gate = gate_](XPC::Object,
                                                                                            XPC::Object reply) -> Task<void> {
                                                    // Counted before the answer is chosen, so a query
                                                    // that then stalls is counted too.
                                                    ++*queries;
                                                    switch (answer) {
                                                        case Answer::two: reply.set("Version", XPC::Object::int64(2)); break;
                                                        case Answer::three: reply.set("Version", XPC::Object::int64(3)); break;
                                                        // The right digit in the wrong type: the tests
                                                        // expect a helper answering the string "2" to be
                                                        // treated as out of date.
                                                        case Answer::text: reply.set("Version", XPC::Object::string("2")); break;
                                                        // Suspends until the destructor opens the gate. The
                                                        // reply then goes on without a "Version".
                                                        case Answer::stall: co_await gate->wait(); break;
                                                    }
                                                }));
        // The table is a copy of its own, so it outlives the local `server`; the listener's
        // callback holds it and gives the same table to each connection.
        auto table = std::make_shared<const XPCLegacyServer::Handlers>(server.handlers());
        listener_ = ZKXPC::ServiceHost::listen(machServiceOf(identifier), R"(certificate leaf[subject.OU] = "4RWN7XQ2PL")",
                                               [table](const std::shared_ptr<XPC::Connection>& connection) {
                                                   ZKXPC::detail::installDispatch(connection, table);
                                               },
                                               Logger::foundation());
    }
    // The gate opens first so that a stalled handler can resume and finish rather than stay
    // suspended after its service is cancelled.
    ~StandIn() {
        gate_->open();
        listener_->cancel();
    }
    int queries() const { return *queries_; }

private:
    std::shared_ptr<std::atomic<int>> queries_;
    std::shared_ptr<VornexTest::AsyncGate> gate_ = std::make_shared<VornexTest::AsyncGate>();
    std::shared_ptr<XPC::Connection> listener_;
};

class InstallerTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "installing helpers needs root (the blessing call refuses other callers)";
        }
        // The place has to exist before the two settings below, which take their paths from it.
        place_.emplace();
        ServiceManagement::setSystemRoot(place_->root().string());
        ServiceManagement::setHelperDirectory(place_->bundle().string());
        // Values marked private would otherwise be logged as a placeholder, and the tests compare
        // whole messages.
        Logging::setPrivateDataEnabled(true);
    }
    // GoogleTest calls this even when SetUp skipped, so it must cope with an empty `place_`;
    // `reset()` then does nothing. The settings are process-wide and are put back before the
    // folders they point to are deleted.
    void TearDown() override {
        Logging::setPrivateDataEnabled(false);
        ServiceManagement::setSystemRoot("/");
        ServiceManagement::setHelperDirectory(std::nullopt);
        place_.reset();
    }

    /// Runs the handler for `peer` (root unless said otherwise); the error it
    /// threw, if any.
    static std::optional<InstallError> install(bool force, CodeSigning::PeerCredentials peer = rootPeer()) {
        return VornexTest::errorOf<InstallError>([force, peer] { return ZKInstaller::installFor(peer, force); });
    }

    // The supplementary groups stay at their default: user ID 0 is enough for admission, whatever
    // the administrators group is.
    static CodeSigning::PeerCredentials rootPeer() {
        CodeSigning::PeerCredentials peer;
        peer.effectiveUserID = 0;
        peer.effectiveGroupID = 0;
        return peer;
    }

    /// The installer's lines, as "<Level> <message>".
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const auto& record : logs_.records()) {
            // Records of other categories are dropped, so tests can compare the complete list
            // without being upset by what else this process logs.
            if (record.category == "installer") {
                result.push_back(std::string(Logging::name(record.level)) + " " + record.message);
            }
        }
        return result;
    }

    XPC::Testing::ServiceDirectory directory_;
    Logging::CapturingSink logs_;
    // Optional so that a skipped test creates no folders and a test can swap in a fresh place
    // halfway through.
    std::optional<InstallPlace> place_;
};

// The single query per helper shows that one good answer settles it, and the exact list of lines
// rules out any attempt to install.
TEST_F(InstallerTests, HelpersAnsweringVersionTwoAreLeftAlone) {
    StandIn daemon(daemonIdentifier, Answer::two);
    StandIn broker(brokerIdentifier, Answer::two);
    EXPECT_EQ(install(false), std::nullopt);
    EXPECT_TRUE(place_->nothingInstalled());
    EXPECT_EQ(daemon.queries(), 1);
    EXPECT_EQ(broker.queries(), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Info Received 'install' request (force=false)",
                           "Info Privileged helper " + daemonIdentifier + " is up to date",
                           "Info Privileged helper " + brokerIdentifier + " is up to date",
                       }));
}

TEST_F(InstallerTests, HelpersThatAreMissingOrAnswerAnotherVersionAreInstalledDaemonFirst) {
    struct Case {
        const char* name;
        std::optional<Answer> daemon;  // nothing: not running
        std::optional<Answer> broker;
    };
    // The last case shows that each helper is judged by itself: a current daemon is left alone
    // while the missing broker is installed.
    const Case cases[] = {
        {"none running", std::nullopt, std::nullopt},
        {"version 3 and version as text", Answer::three, Answer::text},
        {"daemon current, broker missing", Answer::two, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one place, so what the previous case installed and logged must go first.
        // Removing a folder that does not exist, as in the first case, is not an error.
        std::filesystem::remove_all(place_->root() / "Library");
        logs_.clear();
        // Declared inside the loop so that both services are cancelled before the next case
        // listens under the same names.
        std::optional<StandIn> daemon, broker;
        if (c.daemon) {
            daemon.emplace(daemonIdentifier, *c.daemon);
        }
        if (c.broker) {
            broker.emplace(brokerIdentifier, *c.broker);
        }
        EXPECT_EQ(install(false), std::nullopt);
        // An empty optional never equals a value, so a daemon that is not running counts as not
        // current, just like one answering 3.
        const bool daemonCurrent = c.daemon == Answer::two;
        EXPECT_EQ(place_->installed(daemonIdentifier), !daemonCurrent);
        EXPECT_TRUE(place_->installed(brokerIdentifier));
        std::vector<std::string> expected{"Info Received 'install' request (force=false)"};
        // The outcomes differ in level as well as text. For the third case the list is the
        // request, "Info ... up to date" for the daemon, then "Default ..." for the broker.
        expected.push_back(daemonCurrent ? "Info Privileged helper " + daemonIdentifier + " is up to date"
                                         : "Default Sucessfully installed privileged helper " + daemonIdentifier);
        expected.push_back("Default Sucessfully installed privileged helper " + brokerIdentifier);
        EXPECT_EQ(lines(), expected);
    }
}

TEST_F(InstallerTests, ForceInstallsBothWithoutAskingForVersions) {
    StandIn daemon(daemonIdentifier, Answer::two);
    StandIn broker(brokerIdentifier, Answer::two);
    EXPECT_EQ(install(true), std::nullopt);
    EXPECT_EQ(daemon.queries(), 0);
    EXPECT_EQ(broker.queries(), 0);
    EXPECT_TRUE(place_->installed(daemonIdentifier));
    EXPECT_TRUE(place_->installed(brokerIdentifier));
    EXPECT_EQ(lines().front(), "Info Received 'install' request (force=true)");
}

TEST_F(InstallerTests, AHelperThatDoesNotAnswerWithinTwoSecondsIsInstalled) {
    StandIn daemon(daemonIdentifier, Answer::stall);
    // A current broker shows that the daemon's timeout neither ends the run nor counts against the
    // next helper.
    StandIn broker(brokerIdentifier, Answer::two);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(install(false), std::nullopt);
    // Only the lower bound is checked, which proves the daemon was given its full time; an upper
    // bound could fail on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(place_->installed(daemonIdentifier));
    EXPECT_FALSE(place_->installed(brokerIdentifier));
}

TEST_F(InstallerTests, HelpersThatFailToInstallAreListedInOrderAndTheOthersStillInstalled) {
    // With its program gone from the bundle folder, the daemon has nothing to install from, while
    // the broker's copy is untouched.
    place_->withdraw(daemonIdentifier);
    auto error = install(true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->identifiers, std::vector<std::string>{daemonIdentifier});
    EXPECT_TRUE(place_->installed(brokerIdentifier));
    const auto logged = lines();
    // An assertion, because the lines are indexed next: request, daemon failure, broker success,
    // throw.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[1], "Error Failed to install privileged helper " + daemonIdentifier +
                             ": The helper is missing or not valid");
    EXPECT_EQ(logged[2], "Default Sucessfully installed privileged helper " + brokerIdentifier);
    EXPECT_EQ(logged[3], "Info throw InstallError");

    // The broker installed by the first run is still under the root, so only the error is examined
    // here. `installed()` would throw for it now, since it asks for the size of the bundle copy
    // just removed.
    place_->withdraw(brokerIdentifier);
    error = install(true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->identifiers, (std::vector<std::string>{daemonIdentifier, brokerIdentifier}));
}

TEST_F(InstallerTests, OnlyRootAndAdministratorsHaveHelpersInstalled) {
    // The administrators here: the group of this test program.
    const struct group* administrators = ::getgrgid(::getegid());
    ASSERT_NE(administrators, nullptr);
    setAdministratorsGroup(administrators->gr_name);
    // Copied out because `getgrgid` returns storage owned by the C library, which a later group
    // lookup may overwrite.
    const gid_t admin = administrators->gr_gid;
    // It only has to differ from `admin` and need not exist: with `admin` 0 it is 4242.
    const gid_t other = admin + 4242;
    struct Case {
        const char* name;
        uid_t user;
        gid_t group;
        std::vector<gid_t> groups;
        bool allowed;
    };
    // No case uses user 0, so root's own right never decides the result. The two allowed cases
    // each carry the administrators group in one place only, so both places must be looked at.
    const Case cases[] = {
        {"a user of no administrators group", 1001, other, {other}, false},
        {"a user without supplementary groups", 1001, other, {}, false},
        {"an unknown peer", static_cast<uid_t>(-1), static_cast<gid_t>(-1), {}, false},
        {"an administrator by supplementary group", 1001, other, {other, admin}, true},
        {"an administrator by effective group", 1001, admin, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodeSigning::PeerCredentials peer;
        peer.effectiveUserID = c.user;
        peer.effectiveGroupID = c.group;
        peer.supplementaryGroupIDs = c.groups;
        logs_.clear();
        // Forced, so that the outcome depends on the peer alone and not on any helper's version.
        const auto error = install(true, peer);
        if (c.allowed) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_TRUE(place_->installed(daemonIdentifier));
            EXPECT_TRUE(place_->installed(brokerIdentifier));
        } else {
            ASSERT_TRUE(error);
            // A refusal throws the same error as a failed install and names both helpers, although
            // neither was attempted.
            EXPECT_EQ(error->identifiers, (std::vector<std::string>{daemonIdentifier, brokerIdentifier}));
            EXPECT_TRUE(place_->nothingInstalled());
            // The unknown peer's ID is the largest `uid_t`; the conversion to `int` makes it -1
            // again, so the expected line ends in "user -1".
            EXPECT_EQ(lines().back(), "Error Refused 'install' request from user " + std::to_string(int(c.user)));
        }
        // `emplace` deletes the old folders and creates new ones under another temporary name, so
        // both settings must be pointed at them again. Without this, a later refusal would find
        // the earlier installs.
        place_.emplace();
        ServiceManagement::setSystemRoot(place_->root().string());
        ServiceManagement::setHelperDirectory(place_->bundle().string());
    }

    // A group name that names no group admits nobody but root.
    setAdministratorsGroup("no-such-group-here");
    // This peer was admitted by its effective group a moment ago; only the configured name has
    // changed.
    CodeSigning::PeerCredentials member;
    member.effectiveUserID = 1001;
    member.effectiveGroupID = admin;
    EXPECT_FALSE(mayInstall(member));
    EXPECT_TRUE(mayInstall(rootPeer()));
    // The name is process-wide and would otherwise stay unresolvable for tests that run later.
    setAdministratorsGroup("admin");
}

// Works on encoded values alone, so it needs neither the fixture nor root.
TEST(InstallRouteTests, TheErrorIsAnObjectWithOnlyTheIdentifiers) {
    const ZKXPC::JSONEncoder encoder;
    const ZKXPC::JSONDecoder decoder;
    const auto encoded = encoder.encode(InstallError({brokerIdentifier}));
    const auto bytes = *encoded.dataBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"identifiers":["com.orvane.vornex.app.launchservice.broker"]})");
    const auto text = [](std::string_view json) { return XPC::Object::data(json.data(), json.size()); };
    // Extra keys are ignored and the order of the identifiers is kept.
    EXPECT_EQ(decoder.decode<InstallError>(text(R"({"identifiers":["a","b"],"other":1})")).identifiers,
              (std::vector<std::string>{"a", "b"}));
    // An object without "identifiers" fails on the missing key, while the bare array below fails
    // earlier, as it is no object to look a key up in.
    EXPECT_THROW(decoder.decode<InstallError>(text(R"({"0":["a"]})")), nlohmann::json::out_of_range);
    EXPECT_THROW(decoder.decode<InstallError>(text(R"(["a"])")), nlohmann::json::type_error);
    EXPECT_EQ(ZKXPC::XPCProtocol::Install::route.identifier, "install");
}

}  // namespace
}  // namespace ZKInstaller
