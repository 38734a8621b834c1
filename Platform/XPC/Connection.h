#pragma once
// XPC connections over AF_UNIX SOCK_SEQPACKET sockets.
//
// Kinds of connection:
// - a service listener, bound by name as a socket in the service directory
//   (`createMachService(name, listener = true)`);
// - an anonymous listener (`createAnonymousListener()`), reached only through
//   its endpoints: an endpoint object carries a descriptor of the listener's
//   rendezvous socket, so only a process that was handed an endpoint can
//   connect, and the endpoint can travel inside messages from process to
//   process;
// - a client of a named service (`createMachService(name)`,
//   `createXPCService(name)`) or of an endpoint (`createFromEndpoint`);
// - a peer connection, delivered to a listener's event handler.
//
// Life: a connection starts inactive. Set its event handler, then `activate()`
// (or `resume()`). From then on the connection keeps itself alive until it
// ends: through `cancel()`, because the peer went away, because the peer sent
// something malformed, or because the peer failed the listener's code-signing
// requirement (checked when its first message arrives; every later message
// must come from the process it admitted, see CodeSigning/Admission.h). The last event a connection delivers is always the invalid
// error; before it, a client of a named service whose peer went away gets the
// interrupted error, and a peer that failed the requirement gets the
// peer-requirement error. Handlers are released after the last event.
//
// Replies of a connection that ends fail with one error, whenever they were
// asked for: the interrupted error on a client of a named service whose peer
// went away, the invalid error otherwise. A request sent after the end fails
// with the same error as one that was pending at the end, so what a caller
// sees does not depend on which came first. A client refused by a named
// service's code-signing requirement therefore gets the interrupted error for
// every request, as for a service that hung up; only the listener's side sees
// the peer-requirement error.
//
// Events and reply handlers of one connection run one at a time on the
// connection's own serial queue, in the order the packets arrived. A listener
// delivers each new peer as an object of kind connection; the peer is
// inactive until its owner activates it.
//
// Sending is allowed from any thread and never waits for the peer to read,
// except while its socket buffer is full (then for at most a few seconds,
// after which the connection counts as gone). A message sent before
// activation goes out on activation. Every reply handler runs exactly once:
// with the reply, or with the interrupted or invalid error when the
// connection ends first.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSigning/Admission.h"
#include "Platform/CodeSigning/PeerCredentials.h"
#include "Platform/CodeSigning/Requirement.h"
#include "Platform/XPC/Object.h"
#include "Platform/XPC/PeerRegistry.h"

namespace Dispatch {
class DispatchQueue;
class DispatchSourceRead;
}  // namespace Dispatch

namespace XPC {

/// Where service listeners put their sockets: a directory only root can
/// write. Tests point it at their own directory. Process-wide; set it before
/// creating connections.
inline constexpr std::string_view defaultServiceDirectory = "/run/vornex-xpc";
void setServiceDirectory(std::string path);
std::string serviceDirectory();

/// The environment variable that points a program at another service
/// directory: the one way to reach services run for a test from a program
/// whose command line is not ours (the file-system module, started by
/// mount(8)). Only `useServiceDirectoryFromEnvironment` reads it.
inline constexpr const char* serviceDirectoryVariable = "VORNEX_SERVICE_DIRECTORY";
/// Sets the service directory from `serviceDirectoryVariable` when it holds
/// an absolute path, unless the process runs with privileges it was raised
/// to (set-user-id), whose environment belongs to someone else.
void useServiceDirectoryFromEnvironment();

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using EventHandler = std::function<void(const Object& event)>;
    using ReplyHandler = std::function<void(const Object& reply)>;

    /// A listener without a name, reached through `createEndpoint()`.
    static std::shared_ptr<Connection> createAnonymousListener();
    /// A listener bound to `name` (`listener`), or a client of it.
    static std::shared_ptr<Connection> createMachService(std::string_view name, bool listener = false);
    /// A client of the XPC service `name` (see `XPC::main`).
    static std::shared_ptr<Connection> createXPCService(std::string_view name);
    /// A client of the anonymous listener that `endpoint` names. Any other
    /// object gives a connection that ends as invalid on activation.
    static std::shared_ptr<Connection> createFromEndpoint(const Object& endpoint);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    /// Before activation.
    void setEventHandler(EventHandler handler);

    /// Admits only peers whose identity meets `requirement` (listeners only,
    /// before activation). Returns 0, or a non-zero error number when the text
    /// does not parse or the connection is not a listener.
    int setPeerCodeSigningRequirement(std::string_view requirement);

    /// Bounds on a listener's peers (listeners only, before activation;
    /// returns 0, or EINVAL for other connections, a later call or a zero
    /// value): how many peers one user (by effective user id) may have open
    /// at once, a peer beyond that being closed as soon as it connects; and
    /// how long a new peer may take to send its first request before it is
    /// closed. When the process runs out of descriptors, the listener closes
    /// its oldest peer that has not sent a request yet to make room for the
    /// newcomer (or turns the newcomer away when there is none) and pauses
    /// accepting for a moment.
    int setMaximumPeersPerUser(std::size_t maximum);
    int setFirstRequestTimeout(std::chrono::milliseconds timeout);

    /// Starts the connection: binds a listener, connects a client, starts
    /// reading. Later calls do nothing.
    void activate();
    /// The same as `activate()` for a connection that has not started.
    void resume();
    /// Ends the connection; its handler receives the invalid error last.
    /// A client's peer still receives every message sent before the cancel:
    /// the client keeps its end open until the peer has read them and ended
    /// the connection (a few seconds at most), since a service admits a
    /// message only from a process that holds the connection when it reads
    /// the message.
    void cancel();

    /// True once the connection has ended (it will deliver nothing more but
    /// its last events).
    bool isEnded() const;

    /// Sends a dictionary one way. A reply made with `Object::createReply`
    /// goes back as the reply to its request.
    void sendMessage(const Object& message);
    /// Sends a dictionary and runs `replyHandler` once with the reply or an
    /// error object, on this connection's queue.
    void sendMessageWithReply(const Object& message, ReplyHandler replyHandler);

    /// An endpoint of an anonymous listener; no object for other connections.
    Object createEndpoint();

    /// The name given at creation (empty for anonymous and endpoint ones).
    const std::string& name() const { return name_; }

    // The peer process, as the kernel recorded it on the socket when the
    // connection was made: for a peer connection, the process that connected
    // (or made the socket pair it came through); for a client of a named
    // service, the process that listens. A handler reaches them from a received
    // message through `Object::remoteConnection()`. A listener, a client made
    // from an endpoint and a connection that is not connected have none: user
    // and group -1, process 0, no groups.

    /// The peer's effective user id.
    uid_t effectiveUserID() const;
    /// The peer's effective group id.
    gid_t effectiveGroupID() const;
    /// The peer's process id (which names another process once it exits).
    pid_t processID() const;
    /// The peer's supplementary groups.
    std::vector<gid_t> supplementaryGroupIDs() const;

    struct Socket;

private:
    enum class Kind { anonymousListener, serviceListener, serviceClient, endpointClient, peer };
    enum class Phase { inactive, active, ended };
    struct Outgoing {
        Object message;
        ReplyHandler replyHandler;
    };

    Connection(Kind kind, std::string name);

    bool isListener() const { return kind_ == Kind::anonymousListener || kind_ == Kind::serviceListener; }
    /// The socket while the connection is active.
    std::shared_ptr<Socket> currentSocket() const;
    void readMessages();
    void acceptPeers();
    void receiveRendezvous();
    void deliverPeer(int fd);
    /// Listener, on its queue: accept failed for want of descriptors.
    void outOfDescriptors(int listening);
    /// Listener, on its queue: silent peers' time and the pause in accepting.
    void timerFired();
    void armTimer();
    /// True when a message that `sender` sent on `fd` may be heard: at once
    /// for a peer without a requirement; otherwise the first message admits
    /// its sender, and later ones must come from that same process.
    bool admitted(int fd, pid_t sender);
    void logRefusal(CodeSigning::Refusal refusal, pid_t recorded, pid_t sender);
    void transmit(Outgoing outgoing);
    void peerGone();
    /// Ends the connection once: fails pending replies with `replyError`,
    /// delivers `before` (if any), then the invalid error. `orderly`: the
    /// peer still reads what was sent (see OrderlyClose.h).
    void end(std::optional<ErrorKind> before, ErrorKind replyError, bool orderly = false);

    const Kind kind_;
    const std::string name_;
    const std::shared_ptr<Dispatch::DispatchQueue> queue_;

    mutable std::mutex mutex_;
    Phase phase_ = Phase::inactive;
    EventHandler eventHandler_;
    // A listener's requirement for its peers; a peer's, which its first
    // message is checked against.
    std::optional<CodeSigning::Requirement> requirement_;
    std::shared_ptr<Socket> socket_;             // data socket, listening socket or rendezvous end
    std::shared_ptr<Socket> rendezvousConnect_;  // anonymous listener: what endpoints duplicate
    Object endpoint_;                            // endpoint client
    CodeSigning::PeerCredentials peer_;          // recorded once connected
    PeerRegistry::Limits limits_;                // listener
    std::shared_ptr<PeerRegistry> registry_;     // listener, once active
    std::shared_ptr<Socket> timer_;              // listener, once active
    std::shared_ptr<Dispatch::DispatchSourceRead> timerSource_;
    std::shared_ptr<PeerRegistry::Ticket> ticket_;  // peer of a listener
    ErrorKind endError_ = ErrorKind::connectionInvalid;  // what replies get once ended
    // Only on the connection's queue:
    bool spoke_ = false;                                      // peer
    std::optional<CodeSigning::AdmittedPeer> admittedPeer_;   // peer with a requirement
    int spare_ = -1;                                          // service listener
    std::optional<PeerRegistry::Clock::time_point> backoffUntil_;  // listener
    std::optional<PeerRegistry::Clock::time_point> timerArmedFor_;  // listener
    std::shared_ptr<Dispatch::DispatchSourceRead> source_;
    std::map<std::uint64_t, ReplyHandler> pendingReplies_;
    std::vector<Outgoing> unsent_;               // sent before activation
    std::uint64_t nextMessageId_ = 1;
    std::shared_ptr<Connection> self_;           // keeps an active connection alive
};

/// The main of an XPC service: listens under the program's own bundle
/// identifier (its embedded "CFBundleIdentifier") in the service directory and
/// hands each new peer connection to `handler` on the listener's queue. Never
/// returns.
[[noreturn]] void main(std::function<void(const std::shared_ptr<Connection>& peer)> handler);

}  // namespace XPC
