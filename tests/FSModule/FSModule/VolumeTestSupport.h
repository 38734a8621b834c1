#pragma once
// What the volume's tests share: a broker in this process that pairs each
// advertisement at once (or answers as told), the FUSE side's channel request
// sent from this process, the FUSE-side program, and counts of the process's
// descriptors and threads.

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>

#include <memory>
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
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
    }
    return count;
}

/// What a descriptor refers to: the object's identity (its device and
/// inode, which stay when a file is renamed or replaced under its path, as a
/// log of the program that started the test may be) and, for messages, its
/// path or kind.
struct OpenDescriptor {
    dev_t device = 0;
    ino_t inode = 0;
    std::string target;

    bool operator==(const OpenDescriptor& other) const { return device == other.device && inode == other.inode; }
};

/// This process's descriptors other than pipes, by number, each with what
/// it refers to (a socket's inode, a file's path, an epoll or event
/// descriptor). ThreadSanitizer's symbolizer pipes come and go on their own.
/// The listing's own descriptor is left out.
inline std::map<int, OpenDescriptor> openDescriptors() {
    std::map<int, OpenDescriptor> descriptors;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return descriptors;
    }
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(directory)) {
            continue;
        }
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        std::error_code error;
        std::string target = std::filesystem::read_symlink(path, error).string();
        struct stat status {};
        if (!error && !target.starts_with("pipe:") && ::stat(path.c_str(), &status) == 0) {
            descriptors.emplace(std::atoi(entry->d_name), OpenDescriptor{status.st_dev, status.st_ino, std::move(target)});
        }
    }
    closedir(directory);
    return descriptors;
}

/// The descriptors open now that `before` did not hold, described.
inline std::string descriptorsOpenedSince(const std::map<int, OpenDescriptor>& before) {
    std::string opened;
    for (const auto& [number, descriptor] : openDescriptors()) {
        const auto found = before.find(number);
        if (found == before.end() || !(found->second == descriptor)) {
            opened += std::to_string(number) + " -> " + descriptor.target + "; ";
        }
    }
    return opened;
}

/// Threads of this process.
inline std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* directory = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(directory)) {
            count += entry->d_name[0] != '.';
        }
        closedir(directory);
    }
    return count;
}

}  // namespace ZKFSModule::Testing
