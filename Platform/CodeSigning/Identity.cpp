/*
 * Reads a program's team and signing identifiers from its executable and judges whether that file
 * is anchored by its type, owner and write permissions. The current process and a socket's peer
 * differ only in how the executable is opened; both end in the same reading of a descriptor. The
 * optional extra owner is process-wide state, looked up at each anchor check, so a change affects
 * later checks only.
 */
#include "Platform/CodeSigning/Identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "Platform/CodeSigning/ExecutableSections.h"
#include "Platform/CodeSigning/PeerProcess.h"

namespace CodeSigning {

namespace {

// -1 means "none": uid_t is unsigned and (uid_t)-1 is never a real owner.
std::atomic<uid_t> trustedOwnerSetting{static_cast<uid_t>(-1)};

bool isIdentityCharacter(char c) {
    return c > ' ' && c < 0x7f;
}

// The identity section holds two lines: the team identifier, then the signing
// identifier; each non-empty printable ASCII without spaces.
void parseIdentity(std::string_view text, Identity& identity) {
    // One final newline is dropped, so "TEAM\nprog\n" gives "TEAM" and "prog". A third line would
    // leave a newline inside the second part, which the character test rejects.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
        return;
    }
    const std::string_view team = text.substr(0, newline);
    const std::string_view signing = text.substr(newline + 1);
    for (std::string_view part : {team, signing}) {
        if (part.empty()) {
            return;
        }
        for (char c : part) {
            if (!isIdentityCharacter(c)) {
                return;
            }
        }
    }
    // Both fields are set only once both parts have passed, so malformed text leaves the identity
    // untouched.
    identity.teamIdentifier = team;
    identity.signingIdentifier = signing;
}

}  // namespace

void setTrustedOwner(std::optional<uid_t> owner) {
    trustedOwnerSetting.store(owner ? *owner : static_cast<uid_t>(-1));
}

std::optional<uid_t> trustedOwner() {
    const uid_t owner = trustedOwnerSetting.load();
    if (owner == static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return owner;
}

Identity Identity::ofExecutable(int fd) {
    Identity identity;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return identity;
    }
    if (auto bytes = readSection(fd, identitySection, 1024)) {
        parseIdentity(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), identity);
    }
    // The status and the section come from the same descriptor, so owner, mode and identifiers
    // describe one file.
    identity.anchorTrusted = identity.isSigned() && isAnchoredFile(status);
    return identity;
}

Identity Identity::current() {
    Descriptor executable(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (executable.get() < 0) {
        return {};
    }
    return ofExecutable(executable.get());
}

std::optional<Identity> Identity::ofPeer(int socket) {
    const auto process = PeerProcess::ofSocket(socket);
    if (!process) {
        return std::nullopt;
    }
    const Descriptor executable = process->open("exe");
    // Liveness is tested after the open, so a process that ended before this point yields nothing.
    if (executable.get() < 0 || !process->isAlive()) {
        return std::nullopt;
    }
    return ofExecutable(executable.get());
}

bool isAnchoredFile(const struct stat& status) {
    const auto owner = trustedOwner();
    const bool ownedByTrusted = status.st_uid == 0 || (owner && status.st_uid == *owner);
    // Mode 0755 passes, while 0775 fails on the group's write bit.
    return S_ISREG(status.st_mode) && ownedByTrusted && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace CodeSigning
