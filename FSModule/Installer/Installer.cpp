#include "FSModule/Installer/Installer.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "FSModule/Common/Loggers.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/XPC/Connection.h"

namespace ZKInstaller {

namespace {

using InstallError = ZKXPC::XPCProtocol::Install::Error;

constexpr auto versionQueryLimit = std::chrono::seconds(2);

/// Made at most once per process, on first use, and never freed; absent when
/// it could not be made.
const ServiceManagement::AuthorizationRef& authorization() {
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
        failure = std::current_exception();
    }
    connection->cancel();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*reply);
}

Concurrency::Task<void> install(bool force) {
    Logger::installer().info("Received 'install' request (force=%{bool}d)", force);
    std::vector<std::string> failed;
    for (const PrivilegedHelper* helper : PrivilegedHelper::all()) {
        if (!force) {
            XPC::Object request = XPC::Object::dictionary();
            request.set("Operation", XPC::Object::string("version"));
            std::optional<std::int64_t> answered;
            try {
                const XPC::Object reply =
                    co_await helper->process(request, Concurrency::DispatchTime::now() + versionQueryLimit);
                answered = reply.get("Version").int64Value();
            } catch (...) {
                // Not running, no answer in time: the helper is installed.
            }
            if (answered == helper->version) {
                Logger::installer().info("Privileged helper %s is up to date", helper->identifier);
                continue;
            }
        }
        try {
            helper->bless();
            Logger::installer().notice("Sucessfully installed privileged helper %s", helper->identifier);
        } catch (...) {
            Logger::installer().error("Failed to install privileged helper %s: %@", helper->identifier,
                                      std::current_exception());
            failed.push_back(helper->identifier);
        }
    }
    if (!failed.empty()) {
        Logger::installer().info("throw InstallError");
        throw InstallError(std::move(failed));
    }
}

}  // namespace ZKInstaller
