/*
 * Carries out one request and reply exchange per call. `process` hands copies of the service's
 * settings to the `perform` coroutine, which opens a session, lets the initializer fill the
 * request, awaits the reply and cancels the session before it returns or rethrows. The two shared
 * service objects are made on first use.
 */
#include "FSModule/FSModule/Service.h"

#include <exception>
#include <memory>
#include <optional>

#include "FSModule/Foundation/Extensions/XPC/SendWithDeadline.h"
#include "Platform/XPC/XPCSession.h"

namespace ZKFSModule {

namespace {

Concurrency::Task<XPC::XPCDictionary> perform(std::string machService, Concurrency::Duration timeout,
                                              std::string operation, Service::Initializer initializer) {
    // Opening may throw; there is nothing to clean up then.
    auto session = std::make_unique<XPC::XPCSession>(machService);

    XPC::XPCDictionary request;
    try {
        initializer(request);
    } catch (...) {
        session->cancel("done");
        throw;
    }
    request.set("Operation", operation);

    // The clock starts here, so time spent opening the session or in the initializer does not
    // count against `timeout`.
    const auto deadline = Concurrency::ContinuousClock::now() + timeout;
    std::optional<XPC::XPCDictionary> reply;
    // The failure is kept rather than rethrown at once, so that success and failure share the same
    // cancel below.
    std::exception_ptr failure;
    try {
        reply = co_await ZKFoundation::send(*session, request, deadline, std::nullopt, Concurrency::ContinuousClock());
    } catch (...) {
        failure = std::current_exception();
    }
    session->cancel("done");
    session.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // With no failure stored, the await has assigned `reply`, so the dereference is valid.
    co_return std::move(*reply);
}

}  // namespace

const Service& Service::broker() {
    // Never destroyed: calls may still be running while the process exits.
    static const auto* const service = new Service("4RWN7XQ2PL.com.orvane.vornex.app.launchservice.broker.xpc");
    return *service;
}

const Service& Service::daemon() {
    static const auto* const service = new Service("4RWN7XQ2PL.com.orvane.vornex.app.launchservice.daemon.xpc");
    return *service;
}

Concurrency::Task<XPC::XPCDictionary> Service::process(std::string operation, Initializer initializer) const {
    return perform(machService_, timeout_, std::move(operation), std::move(initializer));
}

}  // namespace ZKFSModule
