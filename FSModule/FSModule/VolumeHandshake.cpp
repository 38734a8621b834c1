// The mount handshake: advertising the volume to the broker and handing a
// socket to the FUSE process that comes for it.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "FSModule/Channel/Channel/SocketTransportMedium.h"
#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Parameters.h"
#include "FSModule/FSModule/Service.h"
#include "FSModule/FSModule/Volume.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Extensions/Concurrency/Task.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/XPCArray.h"
#include "Platform/XPC/XPCDictionary.h"
#include "Platform/XPC/XPCSession.h"

namespace ZKFSModule {

std::string_view Volume::rawValue(ChannelType) {
    return "Socket";
}

const char* Volume::VError::what() const noexcept {
    switch (case_) {
        case unsupportedBinaryInterface: return "Volume.VError.unsupportedBinaryInterface";
        case unexpectedMessage: return "Volume.VError.unexpectedMessage";
        case unsupported: return "Volume.VError.unsupported";
        case advertiseFailed: return "Volume.VError.advertiseFailed";
        case resourceTypeUnsupported: return "Volume.VError.resourceTypeUnsupported";
        case peerCodeSigningRequirement: return "Volume.VError.peerCodeSigningRequirement";
    }
    return "Volume.VError";
}

using ChannelPointer = std::shared_ptr<ZKChannel::Channel>;

/// What the listener's handlers share with the waiting load: the outcome,
/// settled exactly once (by the first request, the first peer connection
/// error, the time limit, or the load giving up), and the peer connections
/// to cancel when the hand-over ends.
class Volume::HandOver {
public:
    using Future = ZKFoundation::AsyncFuture<ChannelPointer>;

    HandOver() : pair_(Future::makeFuture()) {}

    const std::shared_ptr<Future>& future() const { return pair_.future; }

    /// A new peer of the listener: serves its one request.
    void admit(const std::shared_ptr<XPC::Connection>& peer, const std::shared_ptr<HandOver>& self) {
        {
            std::lock_guard guard(mutex_);
            if (ended_) {
                peer->cancel();
                return;
            }
            peers_.push_back(peer);
        }
        // The handler holds the peer weakly: a connection keeps itself alive
        // until its last event.
        auto requested = std::make_shared<bool>(false);  // only on the peer's queue
        peer->setEventHandler([self, weakPeer = std::weak_ptr(peer), requested](const XPC::Object& event) {
            auto peer = weakPeer.lock();
            if (!peer) {
                return;
            }
            if (event.type() != XPC::Type::dictionary) {
                const auto kind = event.errorKind().value_or(XPC::ErrorKind::connectionInvalid);
                if (kind == XPC::ErrorKind::peerCodeSigningRequirement) {
                    // Not the FUSE process: it cannot end the load, which goes on waiting.
                    *requested = true;
                } else if (!*requested) {
                    // A peer that goes away before asking will never ask.
                    *requested = true;
                    self->settle(Future::Outcome::failure(std::make_exception_ptr(XPC::XPCRichError(kind))));
                }
                return;
            }
            *requested = true;
            self->serve(XPC::XPCDictionary(event));
            peer->cancel();
        });
        peer->activate();
    }

    /// Settles the outcome unless it is settled already; false then.
    bool settle(Future::Outcome outcome) {
        {
            std::lock_guard guard(mutex_);
            if (settled_) {
                return false;
            }
            settled_ = true;
        }
        pair_.promise.resolve(std::move(outcome));
        return true;
    }

    /// No more peers: cancels those still connected. The listener is the
    /// caller's to cancel.
    void end() {
        std::vector<std::weak_ptr<XPC::Connection>> peers;
        {
            std::lock_guard guard(mutex_);
            ended_ = true;
            peers.swap(peers_);
        }
        for (const auto& weak : peers) {
            if (auto peer = weak.lock()) {
                peer->cancel();
            }
        }
    }

private:
    /// True for the first request only, and only while nothing is settled.
    bool claim() {
        std::lock_guard guard(mutex_);
        if (settled_ || claimed_) {
            return false;
        }
        claimed_ = true;
        return true;
    }

    /// One channel request. Only the first one is answered.
    void serve(const XPC::XPCDictionary& request) {
        if (!claim()) {
            return;  // another request was first, or the hand-over is over: no reply
        }
        const auto options = request.get<XPC::XPCArray>("Options");
        const auto channelType = request.get<std::string>("ChannelType");
        if (!options || channelType != rawValue(ChannelType::Socket)) {
            settle(Future::Outcome::failure(std::make_exception_ptr(VError(VError::unexpectedMessage))));
            return;
        }
        Logger::fsModule().info("Mount options: %s", options->description());

        std::shared_ptr<Foundation::FileHandle> first;
        std::shared_ptr<Foundation::FileHandle> second;
        int channelEnd = -1;
        try {
            std::tie(first, second) = makeSocketPair();
            // The medium owns a descriptor of its own; the handle's closes
            // with the handle.
            channelEnd = ::fcntl(first->fileDescriptor(), F_DUPFD_CLOEXEC, 0);
            if (channelEnd < 0) {
                throw Foundation::POSIXError(errno);
            }
        } catch (const Foundation::POSIXError& error) {
            Logger::fsModule().error("Failed to create socket pair: %@", error);
            settle(Future::Outcome::failure(std::current_exception()));
            return;
        }

        XPC::XPCDictionary reply;
        reply.set("FileHandle", second);
        request.reply(reply);

        Logger::fsModule().info("Creating channel");
        auto channel = std::make_shared<ZKChannel::Channel>(std::make_unique<ZKChannel::SocketTransportMedium>(channelEnd));
        // When the load has given up meanwhile, the channel goes with its end
        // of the socket, and the FUSE process reads the end of its stream.
        settle(Future::Outcome::success(std::move(channel)));
        // `second` goes here: the FUSE process holds its own duplicate.
    }

    Future::Pair pair_;
    std::mutex mutex_;
    bool settled_ = false;
    bool claimed_ = false;  // a request is being served
    bool ended_ = false;
    std::vector<std::weak_ptr<XPC::Connection>> peers_;
};

Concurrency::Task<ChannelPointer> Volume::connect(Foundation::UUID volume, Concurrency::Duration timeout) {
    auto handOver = std::make_shared<HandOver>();
    auto listener = XPC::Connection::createAnonymousListener();
    if (listener->setPeerCodeSigningRequirement(Parameters::peerCodeSigningRequirements()) != 0) {
        Logger::fsModule().error("Failed to set XPC peer code signing requirement");
        listener->cancel();
        throw VError(VError::peerCodeSigningRequirement);
    }
    listener->setEventHandler([weakHandOver = std::weak_ptr(handOver)](const XPC::Object& event) {
        auto peer = event.connectionValue();
        auto handOver = weakHandOver.lock();
        if (!peer) {
            return;
        }
        if (!handOver) {
            peer->cancel();
            return;
        }
        handOver->admit(peer, handOver);
    });
    listener->activate();
    const XPC::Object endpoint = listener->createEndpoint();

    // Ends the hand-over on every way out of the wait below.
    const auto finish = [&] {
        listener->cancel();
        handOver->end();
        handOver->settle(HandOver::Future::Outcome::failure(std::make_exception_ptr(Concurrency::CancellationError())));
    };

    std::exception_ptr failure;
    try {
        co_await advertise(volume, endpoint);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        finish();
        std::rethrow_exception(failure);
    }

    // The FUSE process has the endpoint now; it gets `timeout` to ask.
    auto timer = ZKFoundation::Tasks::deferred(
        Concurrency::DispatchTime::now() + timeout, std::nullopt,
        [weakHandOver = std::weak_ptr(handOver)]() -> Concurrency::Task<void> {
            if (auto handOver = weakHandOver.lock()) {
                handOver->settle(HandOver::Future::Outcome::failure(
                    std::make_exception_ptr(Foundation::POSIXError(ETIMEDOUT))));
            }
            co_return;
        });
    std::optional<ChannelPointer> channel;
    try {
        channel = co_await handOver->future()->value();
    } catch (...) {
        failure = std::current_exception();
    }
    timer.cancel();
    finish();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*channel);
}

Concurrency::Task<void> Volume::advertise(Foundation::UUID volume, XPC::Object endpoint) {
    Logger::fsModule().info("Advertising volume %s", volume.uuidString());
    const XPC::XPCDictionary reply =
        co_await Service::broker().process("volume-advertise", [volume, endpoint](XPC::XPCDictionary& request) {
            request.set("Volume", volume);
            request.set("Endpoint", endpoint);
        });
    if (reply.get<bool>("Success") == true) {
        Logger::fsModule().error("Volume %s has been discovered", volume.uuidString());
        co_return;
    }
    Logger::fsModule().error("Volume %s has not been discovered", volume.uuidString());
    throw VError(VError::advertiseFailed);
}

std::pair<std::shared_ptr<Foundation::FileHandle>, std::shared_ptr<Foundation::FileHandle>> Volume::makeSocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw Foundation::POSIXError(errno);
    }
    return {std::make_shared<Foundation::FileHandle>(ends[0]), std::make_shared<Foundation::FileHandle>(ends[1])};
}

}  // namespace ZKFSModule
