/*
 * Bounds the open peers of each user and keeps the silent ones in order of deadline. enter counts
 * a peer and files it as silent; the ticket it returns calls back into the registry, where spoke
 * ends the silence and destruction also gives back the count. A peer taken out as oldest or
 * overdue still counts until its ticket goes. One mutex guards all the mutable state.
 */
#include "Platform/XPC/PeerRegistry.h"

namespace XPC {

PeerRegistry::Ticket::~Ticket() {
    registry_->leave(user_, number_);
}

void PeerRegistry::Ticket::spoke() {
    registry_->forget(number_);
}

std::shared_ptr<PeerRegistry::Ticket> PeerRegistry::enter(uid_t user, std::weak_ptr<Connection> peer) {
    std::uint64_t number;
    {
        std::lock_guard lock(mutex_);
        std::size_t& count = peersOfUser_[user];
        if (count >= limits_.maximumPeersPerUser) {
            // A count of 0 here means the limit is 0 and operator[] has just made the entry;
            // without the erase, refused users would pile up in the map.
            if (count == 0) {
                peersOfUser_.erase(user);
            }
            return nullptr;
        }
        ++count;
        number = nextNumber_++;
        // Number and deadline are taken under one lock with a fixed timeout, so key order is
        // deadline order: with 30 s, arrivals at 0 s and 5 s expire at 30 s and 35 s.
        silent_.emplace(number, Silent{Clock::now() + limits_.firstRequestTimeout, std::move(peer)});
    }
    return std::shared_ptr<Ticket>(new Ticket(shared_from_this(), user, number));
}

std::shared_ptr<Connection> PeerRegistry::takeOldestSilent() {
    std::lock_guard lock(mutex_);
    while (!silent_.empty()) {
        auto peer = silent_.begin()->second.peer.lock();
        silent_.erase(silent_.begin());
        if (peer) {
            return peer;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<Connection>> PeerRegistry::takeOverdue(Clock::time_point now) {
    std::vector<std::shared_ptr<Connection>> overdue;
    std::lock_guard lock(mutex_);
    while (!silent_.empty() && silent_.begin()->second.deadline <= now) {
        if (auto peer = silent_.begin()->second.peer.lock()) {
            overdue.push_back(std::move(peer));
        }
        silent_.erase(silent_.begin());
    }
    return overdue;
}

std::optional<PeerRegistry::Clock::time_point> PeerRegistry::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (silent_.empty()) {
        return std::nullopt;
    }
    return silent_.begin()->second.deadline;
}

void PeerRegistry::leave(uid_t user, std::uint64_t number) {
    std::lock_guard lock(mutex_);
    silent_.erase(number);
    if (auto found = peersOfUser_.find(user); found != peersOfUser_.end() && --found->second == 0) {
        peersOfUser_.erase(found);
    }
}

void PeerRegistry::forget(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    silent_.erase(number);
}

}  // namespace XPC
