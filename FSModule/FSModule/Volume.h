#pragma once
// `Volume`: one loaded block device, served by a FUSE file-system process.
//
// So far this holds the mount handshake: advertising the volume to the broker
// and handing a socket to the FUSE process that comes for it.
//
// Hand-over, as the FUSE process sees it: it gets the endpoint of an
// anonymous listener from the broker ("volume-discover"), connects (its
// program must meet `Parameters::peerCodeSigningRequirements()`) and sends
// {"Options": array, "ChannelType": "Socket"}. The reply is {"FileHandle":
// one end of a new AF_UNIX stream socket pair}; the module keeps the other
// end inside the volume's `Channel`. A request without an "Options" array or
// with another channel type gets no reply and ends the load with
// `VError::unexpectedMessage`. Only the first request is served: any later
// one gets no reply, and every peer connection is cancelled after its one
// message.
//
// Bounds: once the broker has paired the volume, the load waits at most
// `handOverTimeout` for the request, and stops at once, failing, when a peer
// connection reports an error before sending it. On every way out the
// listener and any peer connection still open are cancelled.

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "FSModule/Channel/Channel/Channel.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Foundation/FileHandle.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Object.h"

namespace ZKFSModule {

class Volume {
public:
    /// The only channel type the hand-over accepts.
    enum class ChannelType { Socket };
    /// "Socket".
    static std::string_view rawValue(ChannelType type);

    /// The volume's errors.
    class VError final : public std::exception {
    public:
        enum Case {
            unsupportedBinaryInterface,  ///< FUSE_INIT announced a protocol older than 7.19
            unexpectedMessage,           ///< the channel request lacked "Options" or "ChannelType" "Socket"
            unsupported,                 ///< (not raised) a channel type other than `Socket`
            advertiseFailed,             ///< the broker's reply had no "Success" true
            resourceTypeUnsupported,     ///< (not raised)
            peerCodeSigningRequirement,  ///< the listener refused the peer requirement
        };
        struct Version {
            std::uint32_t major;
            std::uint32_t minor;
            friend bool operator==(const Version&, const Version&) = default;
        };

        VError(Case value) noexcept : case_(value) {}
        static VError unsupportedBinaryInterfaceVersion(Version version) noexcept {
            VError error(unsupportedBinaryInterface);
            error.version_ = version;
            return error;
        }

        Case value() const noexcept { return case_; }
        /// The version of `unsupportedBinaryInterface` ({0, 0} otherwise).
        Version version() const noexcept { return version_; }

        const char* what() const noexcept override;
        friend bool operator==(const VError& lhs, const VError& rhs) noexcept {
            return lhs.case_ == rhs.case_ && lhs.version_ == rhs.version_;
        }

    private:
        Case case_;
        Version version_{0, 0};
    };

    /// How long the load waits for the FUSE process's channel request once
    /// the broker has paired the volume.
    static constexpr Concurrency::Duration handOverTimeout = std::chrono::seconds(10);

    /// Advertises `volume` to the broker and waits for the FUSE process to
    /// take its socket; returns the channel on the module's end, not yet
    /// opened. Throws `VError::peerCodeSigningRequirement`, what advertising
    /// throws (the broker's request errors, `VError::advertiseFailed`),
    /// `VError::unexpectedMessage` for a rejected request, the POSIX error of
    /// a socket pair that cannot be made, `XPC::XPCRichError` when a peer's
    /// connection ends before its request, and `Foundation::POSIXError`
    /// (ETIMEDOUT) when no request came within `handOverTimeout`.
    ///
    /// Suspends (holding no thread) while it waits for the broker and the
    /// peer; resumes on the pool.
    static Concurrency::Task<std::shared_ptr<ZKChannel::Channel>> connect(Foundation::UUID volume);

private:
    /// "volume-advertise" with "Volume" and "Endpoint" to the broker; returns
    /// once the broker answers "Success" true (the volume was discovered).
    static Concurrency::Task<void> advertise(Foundation::UUID volume, XPC::Object endpoint);

    /// A connected AF_UNIX stream socket pair (close-on-exec), each end owned
    /// by its handle. Throws `Foundation::POSIXError`.
    static std::pair<std::shared_ptr<Foundation::FileHandle>, std::shared_ptr<Foundation::FileHandle>> makeSocketPair();

    class HandOver;
};

}  // namespace ZKFSModule
