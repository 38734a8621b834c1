#pragma once
// What the volume's tests share: a broker in this process that pairs each
// advertisement at once (or answers as told), the FUSE side's channel request
// sent from this process, the FUSE-side program, and counts of the process's
// descriptors and threads.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FSModule/Broker/Parameters.h"
#include "FSModule/FSModule/Volume.h"
#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FSKit/Error.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/XPCArray.h"
#include "Platform/XPC/XPCDictionary.h"
#include "Platform/XPC/XPCSession.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/OpenDescriptors.h"

namespace ZKFSModule::Testing {

/// Listens as the broker. Each "volume-advertise" is recorded with its
/// endpoint and answered as `answer` says.
class InProcessBroker {
public:
    enum class Answer { discovered, notDiscovered, withoutSuccess };

    explicit InProcessBroker(Answer answer = Answer::discovered)
        : listener_(XPC::Connection::createMachService(ZKBroker::Parameters::machService, true)),
          advertisements_(XPC::Testing::makeInbox<XPC::Object>()) {
        listener_->setEventHandler([advertisements = advertisements_, answer](const XPC::Object& event) {
            auto peer = event.connectionValue();
            if (!peer) {
                return;
            }
            peer->setEventHandler([advertisements, answer, weak = std::weak_ptr(peer)](const XPC::Object& message) {
                auto peer = weak.lock();
                if (!peer || message.type() != XPC::Type::dictionary) {
                    return;
                }
                advertisements->post(message);
                XPC::Object reply = XPC::Object::createReply(message);
                if (answer != Answer::withoutSuccess) {
                    reply.set("Success", XPC::Object::boolean(answer == Answer::discovered));
                }
                peer->sendMessage(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~InProcessBroker() { listener_->cancel(); }

    /// The next advertisement received.
    XPC::Object nextAdvertisement() { return advertisements_->take().value_or(XPC::Object()); }

private:
    std::shared_ptr<XPC::Connection> listener_;
    XPC::Testing::SharedInbox<XPC::Object> advertisements_;
};

/// {"Options": [], "ChannelType": "Socket"}, the request the FUSE side sends.
inline XPC::Object channelRequest(const char* channelType = "Socket", bool withOptions = true) {
    XPC::XPCDictionary request;
    if (withOptions) {
        request.set("Options", XPC::XPCArray());
    }
    request.set("ChannelType", channelType);
    return request.object();
}

/// A connection to the hand-over listener `endpoint`, activated.
inline std::shared_ptr<XPC::Connection> connectTo(const XPC::Object& endpoint) {
    auto connection = XPC::Connection::createFromEndpoint(endpoint);
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    return connection;
}

/// Sends `request` through `endpoint` as the FUSE side does and returns the
/// reply, or the error object that ended the connection without one.
inline XPC::Object askForChannel(const XPC::Object& endpoint, const XPC::Object& request = channelRequest()) {
    auto connection = connectTo(endpoint);
    auto replies = XPC::Testing::makeInbox<XPC::Object>();
    connection->sendMessageWithReply(request, XPC::Testing::post(replies));
    XPC::Object reply = replies->take().value_or(XPC::Object());
    connection->cancel();
    return reply;
}

/// How a load ended, described inside its task (so that no error object is
/// shared with the test's thread).
struct Outcome {
    std::shared_ptr<ZKChannel::Channel> channel;
    std::string error;  // empty on success
};

inline std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Volume::VError& volumeError) {
        std::string text = volumeError.what();
        if (volumeError.value() == Volume::VError::unsupportedBinaryInterface) {
            text += " " + std::to_string(volumeError.version().major) + "." +
                    std::to_string(volumeError.version().minor);
        }
        return text;
    } catch (const FSKit::Error& hostError) {
        return "FSKit " + std::string(hostError.what());
    } catch (const Foundation::POSIXError& posix) {
        return "POSIX " + std::string(std::strerror(posix.code()));
    } catch (const XPC::XPCRichError& xpc) {
        return "XPC " + std::string(xpc.what());
    } catch (const std::exception& other) {
        return std::string("other ") + other.what();
    }
}

/// `Volume::connect` running in a task of its own, waiting `timeout` for the
/// FUSE process's request.
class Connecting {
public:
    explicit Connecting(Foundation::UUID volume = Foundation::UUID(),
                        Concurrency::Duration timeout = Volume::handOverTimeout)
        : outcome_(XPC::Testing::makeInbox<Outcome>()), started_(std::chrono::steady_clock::now()) {
        Concurrency::spawnDetached([volume, timeout, outcome = outcome_]() -> Concurrency::Task<void> {
            Outcome result;
            try {
                result.channel = co_await Volume::connect(volume, timeout);
            } catch (...) {
                result.error = describe(std::current_exception());
            }
            outcome->post(std::move(result));
        });
    }

    Outcome outcome() {
        if (!taken_) {
            taken_ = outcome_->take();
            waited_ = std::chrono::steady_clock::now() - started_;
        }
        return taken_.value_or(Outcome{nullptr, "no outcome in time"});
    }
    std::chrono::steady_clock::duration waited() const { return waited_; }

private:
    XPC::Testing::SharedInbox<Outcome> outcome_;
    std::chrono::steady_clock::time_point started_;
    std::optional<Outcome> taken_;
    std::chrono::steady_clock::duration waited_{};
};

/// This process's descriptors that are sockets: every listener, connection
/// and channel end is one. (Other descriptors come and go with the runtime:
/// ThreadSanitizer's symbolizer pipes, for one.)
inline std::size_t socketCount() {
    const auto descriptors = VornexTest::openDescriptors();
    return std::count_if(descriptors.begin(), descriptors.end(),
                         [](const auto& entry) { return entry.second.target.starts_with("socket:"); });
}

using VornexTest::descriptorsAdded;
using VornexTest::openDescriptors;
using VornexTest::threadCount;

}  // namespace ZKFSModule::Testing
