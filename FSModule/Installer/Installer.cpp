/*
 * Decides whether a caller may have the two privileged helpers installed, and installs those that
 * do not report the expected version. A request enters through `install`, which hands the peer's
 * credentials to `installFor`; that consults `mayInstall`, asks each helper for its version
 * through `process` and otherwise calls `bless`. The time limit and the administrators group are
 * process-wide settings behind locks, read while a request is handled. Failures are collected per
 * helper and thrown together at the end.
 */
#include "FSModule/Installer/Installer.h"

#include <grp.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "FSModule/Common/Loggers.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/XPC/XPCServer.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/XPC/Connection.h"

namespace ZKInstaller {

namespace {

using InstallError = ZKXPC::XPCProtocol::Install::Error;

// A function-local static is built on first use, so the setting is ready however early it is
// called.
ZKFoundation::Protected<std::chrono::milliseconds>& versionQueryLimitSetting() {
    static ZKFoundation::Protected<std::chrono::milliseconds> setting {defaultVersionQueryLimit};
    return setting;
}

ZKFoundation::Protected<std::string>& administratorsGroupSetting() {
    static ZKFoundation::Protected<std::string> setting {std::string("admin")};
    return setting;
}

/// The id of the group named `name`; nothing when there is none (or the group
/// database cannot be read).
std::optional<gid_t> groupNamed(const std::string& name) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB and the last try has 4
    // MiB; if that is still too small, `found` stays null and the group counts as missing.
    while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 22)) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
}

/// Made at most once per process, on first use, and never freed; absent when
/// it could not be made.
const ServiceManagement::AuthorizationRef& authorization() {
    // A failed creation is remembered as well: later calls get the same empty reference, with no
    // second attempt and no second log line.
    static const ServiceManagement::AuthorizationRef reference = [] {
        ServiceManagement::AuthorizationRef made;
        const auto status = ServiceManagement::authorizationCreate(made);
        if (status != ServiceManagement::errAuthorizationSuccess) {
            Logger::installer().error("Failed to create authorization: %d", status);
            return ServiceManagement::AuthorizationRef();
        }
        return made;
    }();
    return reference;
}

/// What the blessing call throws when it fails without an error object.
struct BlessFailed final : std::exception {
    const char* what() const noexcept override { return "The privileged helper could not be installed"; }
};

}  // namespace

// The parameter has been moved from by the time `machService_` is built, hence `this->identifier`.
// This relies on `identifier` being declared before `machService_`.
PrivilegedHelper::PrivilegedHelper(std::string identifier, std::int64_t version)
    : identifier(std::move(identifier)), version(version), machService_("4RWN7XQ2PL." + this->identifier + ".xpc") {}

const PrivilegedHelper& PrivilegedHelper::daemon() {
    static const auto* const helper = new PrivilegedHelper("com.orvane.vornex.app.launchservice.daemon", 2);
    return *helper;
}

const PrivilegedHelper& PrivilegedHelper::broker() {
    static const auto* const helper = new PrivilegedHelper("com.orvane.vornex.app.launchservice.broker", 2);
    return *helper;
}

const std::array<const PrivilegedHelper*, 2>& PrivilegedHelper::all() {
    static const std::array<const PrivilegedHelper*, 2> helpers{&daemon(), &broker()};
    return helpers;
}

void PrivilegedHelper::bless() const {
    std::exception_ptr error;
    if (ServiceManagement::jobBless(ServiceManagement::Domain::systemLaunchd, identifier, authorization(), &error)) {
        return;
    }
    // `jobBless` can fail without filling in `error`; rethrowing a null pointer is undefined, so
    // that case gets an exception of its own.
    if (error) {
        std::rethrow_exception(error);
    }
    Logger::installer().error("Failed to cast error");
    throw BlessFailed();
}

Concurrency::Task<XPC::Object> PrivilegedHelper::process(XPC::Object request,
                                                         Concurrency::DispatchTime deadline) const {
    auto connection = XPC::Connection::createMachService(machService_);
    connection->setEventHandler([](const XPC::Object&) {});
    connection->resume();
    using Future = ZKFoundation::AsyncFuture<XPC::Object, ZKFoundation::Never>;
    // With `Never` as the error type the promise can only be resolved with an object, so an XPC
    // error arrives as an ordinary reply.
    auto made = Future::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
    // A reply after the deadline resolves a future nobody waits for any more.
    connection->sendMessageWithReply(request, [promise](const XPC::Object& reply) { promise.resolveReturning(reply); });
    std::optional<XPC::Object> reply;
    std::exception_ptr failure;
    try {
        reply = co_await future->get(deadline);
    } catch (...) {
        // Held back so that the one `cancel` below runs on both paths before the exception goes
        // on.
        failure = std::current_exception();
    }
    connection->cancel();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*reply);
}

std::chrono::milliseconds versionQueryLimit() {
    return versionQueryLimitSetting().withLock([](std::chrono::milliseconds limit) { return limit; });
}

void setVersionQueryLimit(std::chrono::milliseconds limit) {
    versionQueryLimitSetting().withLock([&](std::chrono::milliseconds& setting) { setting = limit; });
}

std::string administratorsGroup() {
    return administratorsGroupSetting().withLock([](const std::string& name) { return name; });
}

void setAdministratorsGroup(std::string name) {
    administratorsGroupSetting().withLock([&](std::string& setting) { setting = std::move(name); });
}

bool mayInstall(const CodeSigning::PeerCredentials& peer) {
    if (peer.effectiveUserID == 0) {
        return true;
    }
    // This id marks a peer whose credentials are unknown; it is refused before its groups are
    // considered.
    if (peer.effectiveUserID == static_cast<uid_t>(-1)) {
        return false;
    }
    // Looked up anew for each request, so a changed setting counts from the next check. A name
    // without a group leaves only root admitted.
    const std::optional<gid_t> group = groupNamed(administratorsGroup());
    return group && peer.isMemberOf(*group);
}

// Not a coroutine itself: the context is read during the call, and `installFor` then owns its copy
// of the credentials.
Concurrency::Task<void> install(bool force) {
    const auto& context = ZKXPC::XPCServer::context.get();
    CodeSigning::PeerCredentials peer = context ? context->peer() : CodeSigning::PeerCredentials {};
    return installFor(std::move(peer), force);
}

Concurrency::Task<void> installFor(CodeSigning::PeerCredentials peer, bool force) {
    Logger::installer().info("Received 'install' request (force=%{bool}d)", force);
    std::vector<std::string> failed;
    if (!mayInstall(peer)) {
        Logger::installer().error("Refused 'install' request from user %d", static_cast<int>(peer.effectiveUserID));
        for (const PrivilegedHelper* helper : PrivilegedHelper::all()) {
            failed.push_back(helper->identifier);
        }
        throw InstallError(std::move(failed));
    }
    // Read once, so both helpers get the same limit, but each deadline starts afresh: at 2000 ms,
    // two silent helpers cost up to 4 seconds of waiting.
    const auto limit = versionQueryLimit();
    for (const PrivilegedHelper* helper : PrivilegedHelper::all()) {
        if (!force) {
            XPC::Object request = XPC::Object::dictionary();
            request.set("Operation", XPC::Object::string("version"));
            std::optional<std::int64_t> answered;
            try {
                const XPC::Object reply =
                    co_await helper->process(request, Concurrency::DispatchTime::now() + limit);
                answered = reply.get("Version").int64Value();
            } catch (...) {
                // Not running, no answer in time: the helper is installed.
            }
            // An empty `answered` equals no version. The test is for equality, so with 2 shipped,
            // an answer of 3 leads to an install just as 1 does.
            if (answered == helper->version) {
                Logger::installer().info("Privileged helper %s is up to date", helper->identifier);
                continue;
            }
        }
        // Caught per helper, so the broker is still tried after the daemon fails.
        try {
            helper->bless();
            Logger::installer().notice("Sucessfully installed privileged helper %s", helper->identifier);
        } catch (...) {
            Logger::installer().error("Failed to install privileged helper %s: %@", helper->identifier,
                                      std::current_exception());
            failed.push_back(helper->identifier);
        }
    }
    // If only the daemon failed, the error lists just its identifier, and the broker stays
    // installed.
    if (!failed.empty()) {
        Logger::installer().info("throw InstallError");
        throw InstallError(std::move(failed));
    }
}

}  // namespace ZKInstaller
