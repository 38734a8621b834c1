#include "Platform/XPC/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Platform/Base/Fatal.h"
#include "Platform/CodeSigning/Admission.h"
#include "Platform/CodeSigning/ProcessWatch.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchSourceRead.h"
#include "Platform/Logging/Logger.h"
#include "Platform/XPC/Bundle.h"
#include "Platform/XPC/ObjectNode.h"
#include "Platform/XPC/OrderlyClose.h"
#include "Platform/XPC/Wire.h"

namespace XPC {

/// A descriptor shared by the reader, the senders and the read source; it
/// closes when the last of them lets go, so a sender never writes to a
/// descriptor number that has been closed and reused meanwhile.
struct Connection::Socket {
    explicit Socket(int fd) : fd(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { ::close(fd); }
    const int fd;
};

namespace {

const Logging::Logger& logger() {
    static const auto* const instance = new Logging::Logger("com.orvane.vornex", "xpc");
    return *instance;
}

// Never destroyed: connections on worker threads may read it while the
// process exits.
std::mutex& directoryMutex = *new std::mutex;
std::string& directory = *new std::string(defaultServiceDirectory);

// How long a sender waits for room in a full socket before it gives the peer up.
constexpr auto sendTimeout = std::chrono::seconds(5);
// Packets handled per readiness event, so one busy peer cannot hold its queue.
constexpr int packetsPerEvent = 16;
constexpr int peersPerEvent = 64;
// How long a listener that ran out of descriptors stops accepting.
constexpr auto descriptorBackoff = std::chrono::milliseconds(100);

std::optional<sockaddr_un> serviceAddress(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string path = serviceDirectory() + "/" + std::string(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

enum class SendResult { sent, gone, tooLarge };

// One packet with its descriptors. Waits, for a bounded time, while the
// socket has no room; a peer that reads nothing for that long counts as gone.
SendResult sendPacket(int fd, const void* bytes, std::size_t size, const std::vector<int>& descriptors) {
    iovec vector{const_cast<void*>(bytes), size};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Wire::maximumDescriptors)];
    if (!descriptors.empty()) {
        if (descriptors.size() > Wire::maximumDescriptors) {
            return SendResult::tooLarge;
        }
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    const auto deadline = std::chrono::steady_clock::now() + sendTimeout;
    for (;;) {
        if (sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return SendResult::sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EMSGSIZE) {
            return SendResult::tooLarge;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return SendResult::gone;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return SendResult::gone;
        }
        pollfd waiting{fd, POLLOUT, 0};
        poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    }
}

enum class ReceiveStatus { packet, drained, end, malformed };

struct Received {
    ReceiveStatus status = ReceiveStatus::drained;
    std::size_t size = 0;
    std::vector<int> descriptors;  // owned by the caller
    pid_t sender = 0;              // the kernel's word, on a socket that passes credentials
};

// Makes the kernel stamp every message arriving on `fd` with its sender's
// credentials. On a listening socket, the sockets it accepts inherit this
// (and a connection not yet accepted is stamped in any case).
bool passCredentials(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

void closeAll(std::vector<int>& descriptors) {
    for (int fd : descriptors) {
        close(fd);
    }
    descriptors.clear();
}

// One packet into `buffer`. Every descriptor that arrives is taken, whatever
// else is wrong with the packet, so that none leaks. `credentials`: the
// socket passes credentials, which then come with every packet.
Received receivePacket(int fd, std::uint8_t* buffer, std::size_t capacity, std::size_t maximumDescriptors,
                       bool credentials = false) {
    iovec vector{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * Wire::maximumDescriptors)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen =
        (credentials ? CMSG_SPACE(sizeof(ucred)) : 0) + CMSG_SPACE(sizeof(int) * maximumDescriptors);
    ssize_t count;
    int resets = 0;
    do {
        count = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // A peer that closed with our packets unread leaves a reset, which is
        // reported (once) before the packets it had sent: read those first;
        // the end of stream follows them.
    } while (count < 0 && (errno == EINTR || (errno == ECONNRESET && resets++ == 0)));

    Received received;
    if (count < 0) {
        received.status = errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::drained : ReceiveStatus::end;
        return received;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const std::size_t number = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < number; ++i) {
                int received_fd;
                std::memcpy(&received_fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                received.descriptors.push_back(received_fd);
            }
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                   header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            received.sender = sender.pid;
        }
    }
    if (count == 0 && received.descriptors.empty()) {
        received.status = ReceiveStatus::end;
        return received;
    }
    if (count == 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        closeAll(received.descriptors);
        received.status = ReceiveStatus::malformed;
        return received;
    }
    received.status = ReceiveStatus::packet;
    received.size = static_cast<std::size_t>(count);
    return received;
}

// Packets are read into one buffer per worker thread rather than one per
// connection: a thousand idle connections cost no buffers.
std::uint8_t* receiveBuffer() {
    thread_local std::vector<std::uint8_t> buffer(Wire::maximumMessageSize);
    return buffer.data();
}

int connectService(std::string_view name) {
    const auto address = serviceAddress(name);
    if (!address) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Bounds the wait when the listener's backlog is full.
    const timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bindService(std::string_view name) {
    const auto address = serviceAddress(name);
    // The socket is made listening under a private name, then renamed into
    // place: a client never finds it bound but not yet listening, and a
    // socket left by an earlier run is replaced in one step.
    const auto staging = serviceAddress("." + std::string(name) + "." + std::to_string(getpid()));
    if (!address || !staging) {
        return -1;
    }
    mkdir(serviceDirectory().c_str(), 0755);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (!passCredentials(fd)) {
        close(fd);
        return -1;
    }
    unlink(staging->sun_path);
    // Any user may connect; the listener's code-signing requirement decides
    // whom it admits.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*staging), sizeof *staging) != 0 ||
        chmod(staging->sun_path, 0666) != 0 || listen(fd, SOMAXCONN) != 0 ||
        rename(staging->sun_path, address->sun_path) != 0) {
        unlink(staging->sun_path);
        close(fd);
        return -1;
    }
    return fd;
}

// Connects through an endpoint: makes a socket pair and hands one end to the
// listener over the endpoint's rendezvous socket.
int connectThrough(const Object& endpoint) {
    const auto& node = endpoint.node();
    if (!node || node->type != Type::endpoint) {
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    // The listener's end is stamped from the start: what is sent before the
    // listener has received it carries who sent it as well.
    if (!passCredentials(pair[1])) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    const char byte = 0;
    const SendResult result = sendPacket(node->descriptor, &byte, 1, {pair[1]});
    close(pair[1]);
    if (result != SendResult::sent) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

bool isSequencedPacketSocket(int fd) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return false;
    }
    length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX && type == SOCK_SEQPACKET;
}

}  // namespace

void setServiceDirectory(std::string path) {
    std::lock_guard lock(directoryMutex);
    directory = std::move(path);
}

std::string serviceDirectory() {
    std::lock_guard lock(directoryMutex);
    return directory;
}

void useServiceDirectoryFromEnvironment() {
    // secure_getenv answers nothing in a process whose privileges were raised.
    const char* configured = ::secure_getenv(serviceDirectoryVariable);
    if (configured != nullptr && configured[0] == '/') {
        setServiceDirectory(configured);
    }
}

Connection::Connection(Kind kind, std::string name)
    : kind_(kind),
      name_(std::move(name)),
      queue_(Dispatch::DispatchQueue::create(kind == Kind::anonymousListener || kind == Kind::serviceListener
                                                 ? "com.orvane.vornex.queue.xpc.listener"
                                                 : "com.orvane.vornex.queue.xpc.connection")) {}

Connection::~Connection() {
    // Only an inactive connection can get here (an active one holds itself):
    // what was sent before activation fails now, so every reply handler still
    // runs once.
    for (auto& outgoing : unsent_) {
        if (outgoing.replyHandler) {
            queue_->async([handler = std::move(outgoing.replyHandler)] { handler(errorConnectionInvalid()); });
        }
    }
}

std::shared_ptr<Connection> Connection::createAnonymousListener() {
    std::shared_ptr<Connection> connection(new Connection(Kind::anonymousListener, {}));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
        connection->socket_ = std::make_shared<Socket>(pair[0]);
        connection->rendezvousConnect_ = std::make_shared<Socket>(pair[1]);
    }
    return connection;
}

std::shared_ptr<Connection> Connection::createMachService(std::string_view name, bool listener) {
    return std::shared_ptr<Connection>(
        new Connection(listener ? Kind::serviceListener : Kind::serviceClient, std::string(name)));
}

std::shared_ptr<Connection> Connection::createXPCService(std::string_view name) {
    return createMachService(name, false);
}

std::shared_ptr<Connection> Connection::createFromEndpoint(const Object& endpoint) {
    std::shared_ptr<Connection> connection(new Connection(Kind::endpointClient, {}));
    connection->endpoint_ = endpoint;
    return connection;
}

void Connection::setEventHandler(EventHandler handler) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::inactive) {
        eventHandler_ = std::move(handler);
    }
}

int Connection::setPeerCodeSigningRequirement(std::string_view requirement) {
    auto parsed = CodeSigning::Requirement::parse(requirement);
    if (!parsed) {
        return EINVAL;
    }
    std::lock_guard lock(mutex_);
    // A requirement this layer would not enforce is refused rather than
    // silently ignored.
    if (!isListener() || phase_ != Phase::inactive) {
        return EINVAL;
    }
    requirement_ = std::move(parsed);
    return 0;
}

int Connection::setMaximumPeersPerUser(std::size_t maximum) {
    std::lock_guard lock(mutex_);
    if (!isListener() || phase_ != Phase::inactive || maximum == 0) {
        return EINVAL;
    }
    limits_.maximumPeersPerUser = maximum;
    return 0;
}

int Connection::setFirstRequestTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (!isListener() || phase_ != Phase::inactive || timeout.count() <= 0) {
        return EINVAL;
    }
    limits_.firstRequestTimeout = timeout;
    return 0;
}

void Connection::resume() {
    activate();
}

void Connection::activate() {
    std::shared_ptr<Socket> socket;
    bool admits = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::inactive) {
            return;
        }
        phase_ = Phase::active;
        self_ = shared_from_this();
        socket = socket_;
        admits = kind_ == Kind::serviceListener && requirement_.has_value();
    }
    if (admits) {
        // A service admits a peer on each of its connections: the watch
        // lets it read what only a tracer or an exec changes once per peer
        // process instead of once per connection.
        CodeSigning::ProcessWatch::start();
    }
    int fd = -1;
    void (Connection::*onReadable)() = &Connection::readMessages;
    switch (kind_) {
    case Kind::serviceListener:
        fd = bindService(name_);
        onReadable = &Connection::acceptPeers;
        break;
    case Kind::anonymousListener:
        onReadable = &Connection::receiveRendezvous;
        break;
    case Kind::serviceClient:
        fd = connectService(name_);
        break;
    case Kind::endpointClient:
        fd = connectThrough(endpoint_);
        endpoint_ = {};
        break;
    case Kind::peer:
        break;
    }
    if (fd >= 0) {
        socket = std::make_shared<Socket>(fd);
        if (kind_ == Kind::serviceClient) {
            // An endpoint client's socket pair names this process, not the
            // listener, so only a named service's client records its peer.
            if (auto credentials = CodeSigning::PeerCredentials::ofSocket(fd)) {
                std::lock_guard lock(mutex_);
                peer_ = std::move(*credentials);
            }
        }
    }
    if (!socket) {
        end(std::nullopt, ErrorKind::connectionInvalid);
        return;
    }

    std::weak_ptr<Connection> weak = weak_from_this();
    std::shared_ptr<Socket> timer;
    std::shared_ptr<Dispatch::DispatchSourceRead> timerSource;
    if (isListener()) {
        const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timerFd < 0) {
            end(std::nullopt, ErrorKind::connectionInvalid);
            return;
        }
        timer = std::make_shared<Socket>(timerFd);
        timerSource = Dispatch::DispatchSourceRead::create(timerFd, queue_);
        timerSource->setEventHandler([weak] {
            if (auto self = weak.lock()) {
                self->timerFired();
            }
        });
        timerSource->setCancelHandler([timer] {});
        if (kind_ == Kind::serviceListener) {
            // Held back for the moment descriptors run out, see outOfDescriptors.
            // Taken on the queue, where the end closes it; ended first, none.
            queue_->async([weak] {
                if (auto self = weak.lock(); self && !self->isEnded()) {
                    self->spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
            });
        }
    }
    auto source = Dispatch::DispatchSourceRead::create(socket->fd, queue_);
    source->setEventHandler([weak, onReadable] {
        if (auto self = weak.lock()) {
            ((*self).*onReadable)();
        }
    });
    // The descriptor stays open until the source has stopped watching it.
    source->setCancelHandler([socket] {});
    std::vector<Outgoing> unsent;
    bool installed = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::active) {
            socket_ = socket;
            source_ = source;
            timer_ = timer;
            timerSource_ = timerSource;
            if (isListener()) {
                registry_ = PeerRegistry::create(limits_);
            }
            unsent.swap(unsent_);
            installed = true;
        }
    }
    if (!installed) {  // cancelled while activating
        source->cancel();
        if (timerSource) {
            timerSource->cancel();
        }
        return;
    }
    if (timerSource) {
        timerSource->activate();
    }
    source->activate();
    for (auto& outgoing : unsent) {
        transmit(std::move(outgoing));
    }
}

void Connection::cancel() {
    // A client's peer still reads what was sent before (see OrderlyClose.h).
    const bool orderly = kind_ == Kind::serviceClient || kind_ == Kind::endpointClient;
    end(std::nullopt, ErrorKind::connectionInvalid, orderly);
}

bool Connection::isEnded() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::ended;
}

void Connection::peerGone() {
    if (kind_ == Kind::serviceClient) {
        end(ErrorKind::connectionInterrupted, ErrorKind::connectionInterrupted);
    } else {
        end(std::nullopt, ErrorKind::connectionInvalid);
    }
}

void Connection::end(std::optional<ErrorKind> before, ErrorKind replyError, bool orderly) {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::ended) {
        return;
    }
    phase_ = Phase::ended;
    endError_ = replyError;
    auto replies = std::move(pendingReplies_);
    pendingReplies_.clear();
    auto unsent = std::move(unsent_);
    unsent_.clear();
    auto source = std::move(source_);
    auto socket = std::move(socket_);
    auto timerSource = std::move(timerSource_);
    timer_.reset();
    auto ticket = std::move(ticket_);
    rendezvousConnect_.reset();
    auto handler = std::move(eventHandler_);
    eventHandler_ = nullptr;
    auto self = std::move(self_);
    lock.unlock();

    if (source) {
        source->cancel();
    }
    if (timerSource) {
        timerSource->cancel();
    }
    ticket.reset();  // the peer no longer counts against its user
    if (socket && orderly && source) {
        // The read source no longer watches the descriptor: cancel returns
        // only once it has stopped.
        const int fd = socket->fd;
        closeWhenPeerEnds(fd, std::move(socket), queue_);
    } else if (socket) {
        // The peer sees the end now, even while a sender still holds the
        // descriptor for a moment.
        shutdown(socket->fd, SHUT_RDWR);
    }
    queue_->async([replies = std::move(replies), unsent = std::move(unsent), handler = std::move(handler), before,
                   replyError, self = std::move(self)] {
        const Object& replyErrorObject = errorObject(replyError);
        for (const auto& [id, reply] : replies) {
            reply(replyErrorObject);
        }
        for (const auto& outgoing : unsent) {
            if (outgoing.replyHandler) {
                outgoing.replyHandler(replyErrorObject);
            }
        }
        if (handler) {
            if (before) {
                handler(errorObject(*before));
            }
            handler(errorConnectionInvalid());
        }
        if (self && self->spare_ >= 0) {
            close(self->spare_);
            self->spare_ = -1;
        }
    });
}

void Connection::sendMessage(const Object& message) {
    transmit({message, nullptr});
}

void Connection::sendMessageWithReply(const Object& message, ReplyHandler replyHandler) {
    transmit({message, std::move(replyHandler)});
}

void Connection::transmit(Outgoing outgoing) {
    std::unique_lock lock(mutex_);
    if (isListener() || phase_ == Phase::ended) {
        // A message sent after the end fails as those pending at the end did.
        const ErrorKind error = isListener() ? ErrorKind::connectionInvalid : endError_;
        lock.unlock();
        if (outgoing.replyHandler) {
            queue_->async([handler = std::move(outgoing.replyHandler), error] { handler(errorObject(error)); });
        }
        return;
    }
    if (!source_) {  // not active yet
        unsent_.push_back(std::move(outgoing));
        return;
    }
    const std::uint64_t id = nextMessageId_++;
    std::uint64_t replyTo = 0;
    if (const auto& node = outgoing.message.node(); node && node->message) {
        replyTo = node->message->replyTo;
    }
    const bool expectsReply = static_cast<bool>(outgoing.replyHandler);
    if (expectsReply) {
        pendingReplies_.emplace(id, std::move(outgoing.replyHandler));
    }
    const auto socket = socket_;
    lock.unlock();

    const auto encoded = Wire::encode(outgoing.message, id, replyTo, expectsReply);
    if (!encoded) {
        end(std::nullopt, ErrorKind::connectionInvalid);
        return;
    }
    switch (sendPacket(socket->fd, encoded->bytes.data(), encoded->bytes.size(), encoded->descriptors)) {
    case SendResult::sent:
        return;
    case SendResult::tooLarge:
        end(std::nullopt, ErrorKind::connectionInvalid);
        return;
    case SendResult::gone:
        peerGone();
        return;
    }
}

uid_t Connection::effectiveUserID() const {
    std::lock_guard lock(mutex_);
    return peer_.effectiveUserID;
}

gid_t Connection::effectiveGroupID() const {
    std::lock_guard lock(mutex_);
    return peer_.effectiveGroupID;
}

pid_t Connection::processID() const {
    std::lock_guard lock(mutex_);
    return peer_.processID;
}

std::vector<gid_t> Connection::supplementaryGroupIDs() const {
    std::lock_guard lock(mutex_);
    return peer_.supplementaryGroupIDs;
}

Object Connection::createEndpoint() {
    std::lock_guard lock(mutex_);
    if (kind_ != Kind::anonymousListener || !rendezvousConnect_) {
        return {};
    }
    const int fd = fcntl(rendezvousConnect_->fd, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? Object() : makeDescriptorObject(Type::endpoint, fd);
}

void Connection::readMessages() {
    const auto socket = currentSocket();
    if (!socket) {
        return;
    }
    std::uint8_t* buffer = receiveBuffer();
    for (int i = 0; i < packetsPerEvent; ++i) {
        Received received =
            receivePacket(socket->fd, buffer, Wire::maximumMessageSize, Wire::maximumDescriptors, kind_ == Kind::peer);
        switch (received.status) {
        case ReceiveStatus::drained:
            return;
        case ReceiveStatus::end:
            peerGone();
            return;
        case ReceiveStatus::malformed:
            end(std::nullopt, ErrorKind::connectionInvalid);
            return;
        case ReceiveStatus::packet:
            break;
        }
        if (!admitted(socket->fd, received.sender)) {
            closeAll(received.descriptors);
            end(ErrorKind::peerCodeSigningRequirement, ErrorKind::connectionInvalid);
            return;
        }
        auto decoded = Wire::decode({buffer, received.size}, std::move(received.descriptors));
        if (!decoded) {
            end(std::nullopt, ErrorKind::connectionInvalid);
            return;
        }
        if (!spoke_) {
            spoke_ = true;
            std::shared_ptr<PeerRegistry::Ticket> ticket;
            {
                std::lock_guard lock(mutex_);
                ticket = ticket_;
            }
            if (ticket) {
                ticket->spoke();
            }
        }
        decoded->message.node()->message =
            Object::Node::MessageContext{shared_from_this(), decoded->messageId, decoded->expectsReply, 0};
        if (decoded->replyTo != 0) {
            ReplyHandler handler;
            {
                std::lock_guard lock(mutex_);
                if (auto found = pendingReplies_.find(decoded->replyTo); found != pendingReplies_.end()) {
                    handler = std::move(found->second);
                    pendingReplies_.erase(found);
                }
            }
            if (handler) {  // a reply nobody waits for is dropped
                handler(decoded->message);
            }
            continue;
        }
        EventHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::active) {
                return;
            }
            handler = eventHandler_;
        }
        if (handler) {
            handler(decoded->message);
        }
    }
}

bool Connection::admitted(int fd, pid_t sender) {
    if (admittedPeer_) {
        if (admittedPeer_->sent(sender)) {
            return true;
        }
        logger().notice("Refused a message to the peer of process %d: sent by process %d, or after it ended",
                        admittedPeer_->pid(), sender);
        return false;
    }
    std::optional<CodeSigning::Requirement> requirement;
    pid_t recorded = 0;
    {
        std::lock_guard lock(mutex_);
        if (!requirement_) {
            return true;
        }
        requirement = requirement_;
        recorded = peer_.processID;
    }
    CodeSigning::Refusal refusal{};
    admittedPeer_ = CodeSigning::admitPeer(*requirement, fd, sender, &refusal);
    if (!admittedPeer_) {
        logRefusal(refusal, recorded, sender);
    }
    return admittedPeer_.has_value();
}

// A refused peer is otherwise only an ended connection on both sides: the
// log says which process it was and which check refused it.
void Connection::logRefusal(CodeSigning::Refusal refusal, pid_t recorded, pid_t sender) {
    using CodeSigning::Refusal;
    switch (refusal) {
    case Refusal::noProcess:
        logger().notice("Refused a peer: the process of its socket (%d) cannot be looked at", recorded);
        return;
    case Refusal::otherSender:
        logger().notice("Refused a peer: process %d connected, but its first message was sent by %d", recorded,
                        sender);
        return;
    case Refusal::otherPidNamespace:
        logger().notice("Refused process %d: it lives in another pid namespace", sender);
        return;
    case Refusal::noExecutable:
        logger().notice("Refused process %d: its executable cannot be opened", sender);
        return;
    case Refusal::requirement:
        logger().notice("Refused process %d: its executable does not meet the code-signing requirement", sender);
        return;
    case Refusal::unanchoredCode:
        logger().notice("Refused process %d: it is traced, has a loader variable or maps code that is not anchored",
                        sender);
        return;
    case Refusal::exited:
        logger().notice("Refused process %d: it ended while it was admitted", sender);
        return;
    }
}

std::shared_ptr<Connection::Socket> Connection::currentSocket() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::active ? socket_ : nullptr;
}

void Connection::acceptPeers() {
    const auto socket = currentSocket();
    if (!socket) {
        return;
    }
    for (int i = 0; i < peersPerEvent; ++i) {
        const int fd = accept4(socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                outOfDescriptors(socket->fd);
            }
            return;
        }
        deliverPeer(fd);
    }
}

void Connection::receiveRendezvous() {
    const auto socket = currentSocket();
    if (!socket) {
        return;
    }
    for (int i = 0; i < peersPerEvent; ++i) {
        std::uint8_t bytes[16];
        // Room for more descriptors than a rendezvous may carry, so that a
        // packet with too many is seen and refused rather than cut.
        Received received = receivePacket(socket->fd, bytes, sizeof bytes, 4);
        if (received.status == ReceiveStatus::drained || received.status == ReceiveStatus::end) {
            return;
        }
        if (received.status == ReceiveStatus::packet && received.descriptors.size() == 1 &&
            isSequencedPacketSocket(received.descriptors[0])) {
            deliverPeer(received.descriptors[0]);
        } else {
            closeAll(received.descriptors);
        }
    }
}

void Connection::deliverPeer(int fd) {
    std::shared_ptr<Connection> peer(new Connection(Kind::peer, {}));
    peer->socket_ = std::make_shared<Socket>(fd);
    // A peer's messages say who sent them (a socket pair handed over by an
    // endpoint's client may not have asked for it, an accepted socket has
    // from its listener); a peer whose socket cannot is not taken.
    if (!passCredentials(fd)) {
        return;
    }
    if (auto credentials = CodeSigning::PeerCredentials::ofSocket(fd)) {
        peer->peer_ = std::move(*credentials);
    }
    std::optional<CodeSigning::Requirement> requirement;
    EventHandler handler;
    std::shared_ptr<PeerRegistry> registry;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::active) {
            return;
        }
        requirement = requirement_;
        handler = eventHandler_;
        registry = registry_;
    }
    // A user with as many peers as allowed gets no more: this one closes.
    peer->ticket_ = registry->enter(peer->peer_.effectiveUserID, peer);
    if (!peer->ticket_) {
        return;
    }
    armTimer();
    // Admission waits for the first message, which says who sent it; from
    // then on only that process is heard.
    peer->requirement_ = std::move(requirement);
    if (handler) {
        handler(Object::connection(peer));
    }
}

void Connection::outOfDescriptors(int listening) {
    // The oldest peer that has not spoken makes room for the newcomer, which
    // the spare descriptor lets in now; with no such peer the newcomer is
    // turned away. Either way the pending connection leaves the backlog, and
    // accepting pauses for a moment instead of spinning on a socket that
    // stays readable while nothing can be accepted.
    std::shared_ptr<Dispatch::DispatchSourceRead> source;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::active) {
            return;
        }
        source = source_;
    }
    // The shed peer ends before the newcomer can be answered.
    const auto shed = registry_->takeOldestSilent();
    if (shed) {
        shed->cancel();
    }
    if (spare_ >= 0) {
        close(spare_);
        spare_ = -1;
    }
    const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        if (shed) {
            deliverPeer(fd);
        } else {
            close(fd);
        }
    }
    // Fails while the shed peer's descriptor is still open; taken again when
    // accepting resumes.
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!backoffUntil_) {
        source->suspend();
    }
    backoffUntil_ = PeerRegistry::Clock::now() + descriptorBackoff;
    armTimer();
}

void Connection::timerFired() {
    std::shared_ptr<Socket> timer;
    std::shared_ptr<Dispatch::DispatchSourceRead> source;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::active) {
            return;
        }
        timer = timer_;
        source = source_;
    }
    std::uint64_t expirations = 0;
    if (read(timer->fd, &expirations, sizeof expirations) < 0 && errno == EAGAIN) {
        return;  // not due yet: the timer was set again after it fired
    }
    timerArmedFor_.reset();
    const auto now = PeerRegistry::Clock::now();
    for (const auto& peer : registry_->takeOverdue(now)) {
        peer->cancel();
    }
    if (backoffUntil_ && *backoffUntil_ <= now) {
        backoffUntil_.reset();
        if (spare_ < 0 && kind_ == Kind::serviceListener) {
            spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        source->resume();
    }
    armTimer();
}

void Connection::armTimer() {
    auto next = registry_->nextDeadline();
    if (backoffUntil_ && (!next || *backoffUntil_ < *next)) {
        next = backoffUntil_;
    }
    if (!next || (timerArmedFor_ && *timerArmedFor_ <= *next)) {
        return;
    }
    std::shared_ptr<Socket> timer;
    {
        std::lock_guard lock(mutex_);
        timer = timer_;
    }
    if (!timer) {
        return;
    }
    const auto delay = std::max(std::chrono::nanoseconds(1),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(*next - PeerRegistry::Clock::now()));
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(delay.count() % 1'000'000'000);
    if (timerfd_settime(timer->fd, 0, &when, nullptr) == 0) {
        timerArmedFor_ = next;
    }
}

void main(std::function<void(const std::shared_ptr<Connection>&)> handler) {
    const auto name = mainBundleInfoString("CFBundleIdentifier");
    if (!name) {
        Base::fatalError("XPC service without a bundle identifier");
    }
    auto listener = Connection::createMachService(*name, true);
    listener->setEventHandler([handler = std::move(handler)](const Object& event) {
        if (auto peer = event.connectionValue()) {
            handler(peer);
        } else if (event == errorConnectionInvalid()) {
            Base::fatalError("XPC service listener ended");
        }
    });
    listener->activate();
    for (;;) {
        pause();
    }
}

}  // namespace XPC
