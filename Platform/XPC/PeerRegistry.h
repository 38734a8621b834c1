#pragma once
// What a listener keeps about its peers to bound them: how many each user has
// open, and which have not sent a request yet, oldest first. A silent peer is
// closed when its time to send a request runs out, and silent peers are the
// first to go when the process runs out of descriptors.
//
// Each peer holds a ticket for as long as it lasts; letting go of the ticket
// takes it out of the counts. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace XPC {

class Connection;

class PeerRegistry : public std::enable_shared_from_this<PeerRegistry> {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        /// Peers one user may have open at once.
        std::size_t maximumPeersPerUser = 256;
        /// How long a new peer may take to send its first request.
        std::chrono::milliseconds firstRequestTimeout = std::chrono::seconds(30);
    };

    class Ticket {
    public:
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        /// The peer sent a complete request: it is silent no more.
        void spoke();

    private:
        friend class PeerRegistry;
        Ticket(std::shared_ptr<PeerRegistry> registry, uid_t user, std::uint64_t number)
            : registry_(std::move(registry)), user_(user), number_(number) {}
        const std::shared_ptr<PeerRegistry> registry_;
        const uid_t user_;
        const std::uint64_t number_;
    };

    static std::shared_ptr<PeerRegistry> create(Limits limits) {
        return std::shared_ptr<PeerRegistry>(new PeerRegistry(limits));
    }

    /// A ticket for a new peer of `user`; nothing when that user already has
    /// as many peers as allowed.
    std::shared_ptr<Ticket> enter(uid_t user, std::weak_ptr<Connection> peer);

    /// The oldest silent peer that still exists, taken out of the silent ones.
    std::shared_ptr<Connection> takeOldestSilent();

    /// The silent peers whose time ran out by `now`, taken out of the silent
    /// ones.
    std::vector<std::shared_ptr<Connection>> takeOverdue(Clock::time_point now);

    /// When the next silent peer's time runs out.
    std::optional<Clock::time_point> nextDeadline() const;

private:
    struct Silent {
        Clock::time_point deadline;
        std::weak_ptr<Connection> peer;
    };

    explicit PeerRegistry(Limits limits) : limits_(limits) {}
    void leave(uid_t user, std::uint64_t number);
    void forget(std::uint64_t number);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<uid_t, std::size_t> peersOfUser_;
    std::map<std::uint64_t, Silent> silent_;  // by arrival, so by deadline too
    std::uint64_t nextNumber_ = 1;
};

}  // namespace XPC
