// Activation, deactivation and statistics.

#include <exception>
#include <optional>

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Service.h"
#include "FSModule/FSModule/Volume.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCDictionary.h"
#include "Platform/XPC/XPCSession.h"

namespace ZKFSModule {

Concurrency::Task<void> Volume::mount(FSKit::FSTaskOptions) {
    co_return;
}

Concurrency::Task<void> Volume::unmount() {
    co_return;
}

Concurrency::Task<std::shared_ptr<FSKit::FSItem>> Volume::activate(FSKit::FSTaskOptions) {
    co_return itemStore.get(FSKit::FSItemID::rootDirectory,
                            [](Item& root) { root.attributes->setParentID(FSKit::FSItemID::parentOfRoot); });
}

Concurrency::Task<bool> Volume::endSession(std::shared_ptr<ZKChannel::Channel> channel) {
    using Answer = ZKFoundation::AsyncFuture<ZKFoundation::Void>;
    auto answer = Answer::makeFuture();
    // After a timeout the request goes on until the channel's close ends it.
    Concurrency::spawn([channel, promise = answer.promise]() -> Concurrency::Task<void> {
        std::exception_ptr failure;
        try {
            (void)co_await process(*channel, ZKChannel::Request::destroy());
        } catch (...) {
            failure = std::current_exception();
        }
        promise.resolve(failure ? Answer::Outcome::failure(failure) : Answer::Outcome::success(ZKFoundation::Void{}));
    });
    bool timedOut = false;
    co_await answer.future->wait(Concurrency::DispatchTime::now() + destroyTimeout, [&timedOut] { timedOut = true; });
    co_return timedOut;
}

Concurrency::Task<void> Volume::deactivate(FSKit::FSDeactivateOptions options) {
    if (auto channel = this->channel()) {
        std::exception_ptr failure;
        try {
            // Forced, the FUSE process is not asked: the host forces a
            // deactivation when the process stopped answering.
            if (!options.contains(FSKit::FSDeactivateOptions::force)) {
                const bool timedOut = co_await endSession(channel);
                if (timedOut) {
                    Logger::fsModule().error("FUSE_DESTROY not answered within %d s; closing the channel",
                                             std::chrono::duration_cast<std::chrono::seconds>(destroyTimeout).count());
                }
            }
            co_await channel->close();
            channel_.withLock([&](std::shared_ptr<ZKChannel::Channel>& stored) {
                if (stored == channel) {
                    stored.reset();
                }
            });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Logger::fsModule().error("Failed to close channel: %@", failure);
        }
    }

    // The volume reads nothing more from its device. Closed before the
    // daemon is asked to detach it: the loop driver frees a device only once
    // its last user has closed it, and the daemon would wait for us.
    resource->close();

    // The device goes back even when the FUSE session did not end cleanly.
    // The daemon admits a sender only while the sender's process holds its
    // end of the connection when the message is read. A cancelled session
    // keeps its end open for that, but the module's process may exit right
    // after deactivation, taking it along: so the session stays open until
    // the daemon has ended it (it does once the message is handled), at most
    // as long as a request to a service may take.
    using Ended = ZKFoundation::AsyncFuture<ZKFoundation::Void, ZKFoundation::Never>;
    auto ended = Ended::makeFuture();
    XPC::XPCSession session(Service::daemon().machService(), [promise = ended.promise] { promise.resolve(); });
    XPC::XPCDictionary message;
    message.set("BSDName", resource->BSDName());
    message.set("Operation", "device-deactivate");
    std::exception_ptr failure;
    try {
        session.send(message);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await ended.future->wait(Concurrency::DispatchTime::now() + Service::daemon().timeout(), [] {});
    }
    session.cancel("done");
    if (failure) {
        std::rethrow_exception(failure);
    }
}

FSKit::FSStatFSResult Volume::volumeStatistics() {
    // Read before the refresh starts: the answer is the previous refresh's,
    // never one that happens to finish while this returns.
    FSKit::FSStatFSResult cached = cachedVolumeStatistics();
    Concurrency::spawn([volume = shared_from_this()]() -> Concurrency::Task<void> {
        std::exception_ptr failure;
        try {
            co_await volume->updateVolumeStatistics();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Logger::fsModule().error("Failed to update volume statistics: %@", failure);
        }
    });
    return cached;
}

}  // namespace ZKFSModule
