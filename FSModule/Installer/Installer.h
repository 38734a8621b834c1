#pragma once
// The installer service: its route "install" makes sure the two privileged
// helpers, the device daemon and the broker, are installed in the system
// launch domain at the version this installer ships.
//
// For each helper in turn (the daemon, then the broker), unless the caller
// forces a reinstall, the helper is asked for its version ("version" on its
// Mach service, 2 seconds at most unless `setVersionQueryLimit` says
// otherwise); a helper answering "Version" 2 is up to
// date, any other outcome (no helper, no answer in time, an XPC error, no
// "Version", another type or number) installs it with the blessing call.
// Helpers that fail to install are listed in the route's error, in order.
//
// Logged on `Logger::installer()`:
//   info     "Received 'install' request (force=%{bool}d)"
//   info     "Privileged helper %s is up to date"
//   default  "Sucessfully installed privileged helper %s"
//   error    "Failed to install privileged helper %s: %@"
//   info     "throw InstallError"
//   error    "Failed to create authorization: %d"
//   error    "Refused 'install' request from user %d"
//
// Only root and members of the administrators group (a setting) may have the
// helpers installed: the installer acts as root for its caller.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "FSModule/XPC/InstallRoute.h"
#include "Platform/CodeSigning/PeerCredentials.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/Object.h"

namespace ZKInstaller {

/// One helper the installer ships.
class PrivilegedHelper final {
public:
    PrivilegedHelper(std::string identifier, std::int64_t version);
    PrivilegedHelper(const PrivilegedHelper&) = delete;
    PrivilegedHelper& operator=(const PrivilegedHelper&) = delete;

    /// The helper's launchd label, bundle identifier and code-signing
    /// identifier.
    const std::string identifier;
    /// The version this installer ships.
    const std::int64_t version;

    static const PrivilegedHelper& daemon();
    static const PrivilegedHelper& broker();
    /// The daemon, then the broker.
    static const std::array<const PrivilegedHelper*, 2>& all();

    /// Installs this helper into the system launch domain; throws the
    /// blessing call's error.
    void bless() const;

private:
    friend Concurrency::Task<void> installFor(CodeSigning::PeerCredentials peer, bool force);

    /// Sends `request` to the helper's Mach service on a connection of its
    /// own and returns the reply (a dictionary or an XPC error object);
    /// throws CancellationError when `deadline` passes first. The connection
    /// is cancelled either way.
    Concurrency::Task<XPC::Object> process(XPC::Object request, Concurrency::DispatchTime deadline) const;

    /// "4RWN7XQ2PL", the identifier and "xpc", joined by dots.
    const std::string machService_;
};

/// How long a running helper has to answer "version" before it is installed
/// anyway: 2 seconds unless set otherwise. Any thread.
inline constexpr std::chrono::milliseconds defaultVersionQueryLimit {2000};
/// The longest limit that can be set.
inline constexpr std::chrono::milliseconds longestVersionQueryLimit {60000};
std::chrono::milliseconds versionQueryLimit();
/// Changes the setting for the requests that start from now on.
void setVersionQueryLimit(std::chrono::milliseconds limit);

/// The group whose members, besides root, may call "install" (its name);
/// "admin" unless set otherwise. A name that names no group admits nobody but
/// root. Any thread.
std::string administratorsGroup();
/// Changes the setting for the requests that start from now on.
void setAdministratorsGroup(std::string name);

/// Whether `peer` may have helpers installed: root, or a member (effective or
/// supplementary) of the administrators group. A peer whose credentials are
/// unknown may not.
bool mayInstall(const CodeSigning::PeerCredentials& peer);

/// The handler of `ZKXPC::XPCProtocol::Install::route`, for the peer of the
/// request the current task handles (`ZKXPC::XPCServer::Context::peer`).
Concurrency::Task<void> install(bool force);

/// "install" for `peer`: a peer that may not install is refused, logged at
/// error level as "Refused 'install' request from user %d", and every helper
/// is listed as failed; nothing is asked or installed. Otherwise the helpers
/// are handled as described above; throws `ZKXPC::XPCProtocol::Install::Error`
/// when a helper failed to install.
Concurrency::Task<void> installFor(CodeSigning::PeerCredentials peer, bool force);

/// Who may call "install": the product's application, signed by the team.
inline constexpr const char* peerCodeSigningRequirements =
    R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and identifier "com.orvane.vornex.app")";

}  // namespace ZKInstaller
