/*
 * Checks the identity read from an executable's descriptor, from the running program and from the
 * process at the other end of a socket, and when its anchor counts as trusted. The peers are two
 * helper programs, PEER_SIGNED and PEER_UNSIGNED, and damaged files are made by rewriting the
 * bytes of the signed one. The trusted owner outlives a single call, so a test that sets it must
 * put it back. A peer is started with acceptPeer, examined while its connection is open, and ended
 * with finish.
 */
#include "Platform/CodeSigning/Identity.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/CodeSigning/ExecutableSections.h"

extern char** environ;

namespace CodeSigning {
namespace {

namespace fs = std::filesystem;

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // mkdtemp writes the chosen name over the X's in place, so it needs a mutable string that
        // it can change.
        std::string pattern = (fs::temp_directory_path() / "codesigning.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<char> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The inner scope closes the stream, so the bytes are in the file before anyone reads it. The mode
// is set by chmod because the umask could strip write bits at creation, and because rewriting an
// existing file keeps its old mode.
void write(const fs::path& path, const std::vector<char>& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

Identity identityOfFile(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. After a failed open the call below therefore still runs, with -1.
    EXPECT_GE(fd, 0) << path;
    Identity identity = Identity::ofExecutable(fd);
    close(fd);
    return identity;
}

// Works out the answer from the file itself, because it depends on who built the program: true
// when root owns it and neither group nor others may write it, false for an ordinary user's build.
bool expectedAnchor(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Clears the trusted owner on every way out of a test, a failed assertion included, so that the
// setting does not leak into later tests.
struct TrustedOwnerReset {
    ~TrustedOwnerReset() { setTrustedOwner(std::nullopt); }
};

TEST(IdentityTests, CurrentReadsTheIdentityEmbeddedAtBuildTime) {
    const Identity identity = Identity::current();
    EXPECT_EQ(identity.teamIdentifier, "4RWN7XQ2PL");
    EXPECT_EQ(identity.signingIdentifier, "com.orvane.vornex.tests.codesigning");
    EXPECT_EQ(identity.anchorTrusted, expectedAnchor(fs::read_symlink("/proc/self/exe")));
}

TEST(IdentityTests, AnchorNeedsATrustedOwnerAndNoForeignWriteBits) {
    TrustedOwnerReset reset;
    TemporaryDirectory directory;
    const fs::path copy = directory.path() / "program";
    const auto bytes = contents("/proc/self/exe");
    // The copy belongs to the effective user. With no trusted owner set, its anchor is therefore
    // trusted only when the tests run as root.
    const bool root = geteuid() == 0;

    write(copy, bytes, 0755);
    EXPECT_EQ(identityOfFile(copy).anchorTrusted, root);
    setTrustedOwner(geteuid());
    EXPECT_TRUE(identityOfFile(copy).anchorTrusted);
    EXPECT_EQ(identityOfFile(copy).signingIdentifier, "com.orvane.vornex.tests.codesigning");

    // Write permission for the group (0775), for others (0757) or for both (0777) each spoils the
    // anchor, even though the owner is the trusted one.
    for (mode_t mode : {0775, 0757, 0777}) {
        write(copy, bytes, mode);
        EXPECT_FALSE(identityOfFile(copy).anchorTrusted) << std::oct << mode;
    }
    // Naming another user as trusted owner withdraws trust from an ordinary user's copy, while a
    // copy owned by root stays trusted.
    setTrustedOwner(geteuid() + 1);
    write(copy, bytes, 0755);
    EXPECT_EQ(identityOfFile(copy).anchorTrusted, root);
}

TEST(IdentityTests, UnsignedOrDamagedExecutablesHaveNoIdentity) {
    TemporaryDirectory directory;
    const Identity unsignedProgram = identityOfFile(PEER_UNSIGNED);
    EXPECT_FALSE(unsignedProgram.isSigned());
    EXPECT_FALSE(unsignedProgram.anchorTrusted);

    // Cut the signed program at points inside its header, its body and its
    // section table: nothing reads as an identity, nothing crashes.
    const auto bytes = contents(PEER_SIGNED);
    // Makes sure that the fixed lengths below, up to 64, really do shorten the program.
    ASSERT_GT(bytes.size(), 1000u);
    const fs::path damaged = directory.path() / "damaged";
    // A 64-bit ELF header takes 64 bytes, so 63 cuts into it and 64 leaves it whole with nothing
    // behind it. Losing just the last byte must also be enough to lose the identity.
    for (size_t length : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, bytes.size() / 2, bytes.size() - 1}) {
        write(damaged, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(length)), 0755);
        EXPECT_FALSE(identityOfFile(damaged).isSigned()) << length;
    }
    write(damaged, std::vector<char>(4096, '\x7f'), 0755);
    EXPECT_FALSE(identityOfFile(damaged).isSigned());
}

// The same section is read under a limit of 1024 and refused under 4, not cut short to fit. A
// section that does not exist gives the same empty result.
TEST(IdentityTests, SectionsLargerThanTheLimitAreRefused) {
    const int fd = open(PEER_SIGNED, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readSection(fd, identitySection, 1024));
    EXPECT_FALSE(readSection(fd, identitySection, 4));
    EXPECT_FALSE(readSection(fd, ".vornex.nothing", 1024));
    close(fd);
}

// Starts `program` connecting to a fresh listening socket and returns the
// accepted end and the child's pid.
std::pair<int, pid_t> acceptPeer(const TemporaryDirectory& directory, const char* program) {
    const fs::path path = directory.path() / "socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the program is spawned, so its connect cannot arrive too early and
    // be refused.
    EXPECT_EQ(listen(listener, 1), 0);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(path.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char byte;
    EXPECT_EQ(recv(accepted, &byte, 1, 0), 1);  // the peer is connected and running
    // The accepted connection does not need the listener or its name. Removing the name lets the
    // next call bind the same path in this directory, as bind fails on a path that exists.
    close(listener);
    unlink(path.c_str());
    return {accepted, pid};
}

// The close must come first: the helper reads until its connection ends, so waiting for it before
// closing would never return.
void finish(int accepted, pid_t pid) {
    close(accepted);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(IdentityTests, PeerIdentityComesFromThePeerProcessExecutable) {
    TemporaryDirectory directory;
    {
        auto [accepted, pid] = acceptPeer(directory, PEER_SIGNED);
        const auto identity = Identity::ofPeer(accepted);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->teamIdentifier, "4RWN7XQ2PL");
        // This differs from the test program's own identifier, so the identity cannot have been
        // taken from the wrong end of the connection.
        EXPECT_EQ(identity->signingIdentifier, "com.orvane.vornex.app");
        EXPECT_EQ(identity->anchorTrusted, expectedAnchor(PEER_SIGNED));
        finish(accepted, pid);
    }
    {
        auto [accepted, pid] = acceptPeer(directory, PEER_UNSIGNED);
        const auto identity = Identity::ofPeer(accepted);
        // An unsigned peer still yields an identity, one that reports itself unsigned. An empty
        // result is a different answer, as for a peer that has exited.
        ASSERT_TRUE(identity);
        EXPECT_FALSE(identity->isSigned());
        finish(accepted, pid);
    }
}

TEST(IdentityTests, APeerThatHasExitedHasNoIdentity) {
    TemporaryDirectory directory;
    auto [accepted, pid] = acceptPeer(directory, PEER_SIGNED);
    kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child matters: until then it would remain as a zombie with its pid still in use.
    // The accepted socket stays open throughout.
    waitpid(pid, &status, 0);
    EXPECT_FALSE(Identity::ofPeer(accepted));
    close(accepted);
}

// Both ends of a socket pair carry the credentials of the process that created it, so the peer
// found is the test program itself. The last check covers an invalid descriptor, which gives no
// identity.
TEST(IdentityTests, ASocketPairPeerIsThisProcess) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const auto identity = Identity::ofPeer(pair[0]);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->signingIdentifier, "com.orvane.vornex.tests.codesigning");
    close(pair[0]);
    close(pair[1]);
    EXPECT_FALSE(Identity::ofPeer(-1));
}

}  // namespace
}  // namespace CodeSigning
