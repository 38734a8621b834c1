#pragma once
// `Broker`: the rendezvous of two parties by key. An advertiser offers a
// value under a key and waits until a discoverer takes it; a discoverer waits
// until an advertiser offers one. Each waits until its counterpart comes, a
// newer party of the same kind replaces it (`Error::overridden`), or its
// deadline passes (`Error::timeout`).
//
// The broker's operations run one at a time on its own serial executor, and
// each finds, resumes, removes and stores entries without suspending, so an
// entry is never seen half-changed. A key has at most one entry, its one
// pending party; every party is resumed exactly once (matched, overridden or
// timed out). Resuming a party only schedules its task: the party goes on
// after the broker operation has ended, on its own executor.
//
// Per key:
//
// | state          | event            | result                                           |
// |----------------|------------------|--------------------------------------------------|
// | empty          | advertise A      | advertising A, A's time-out started              |
// | empty          | discover D       | discovering D, D's time-out started              |
// | advertising A  | discover D       | empty; A succeeds, D gets A's value              |
// | advertising A  | advertise A2     | advertising A2; A fails `overridden`             |
// | advertising A  | A's deadline     | empty; A fails `timeout`                         |
// | discovering D  | advertise A      | empty; D gets A's value, A succeeds              |
// | discovering D  | discover D2      | discovering D2; D fails `overridden`             |
// | discovering D  | D's deadline     | empty; D fails `timeout`                         |
//
// An entry leaving the table cancels its time-out task. A time-out whose wait
// has already ended cannot be stopped that way: it recognises its own entry by
// the registration number the entry was stored with, and leaves a newer entry
// of the same key alone.
//
// The broker does not react to cancellation of a waiting party: the entry
// stays until matched, replaced or timed out.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "FSModule/Foundation/CaseError.h"
#include "FSModule/Foundation/Extensions/Concurrency/Task.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKBroker {

/// Why a party of a broker failed (`Broker<Key, Value>::Error`).
/// Its text: "Error Domain=ZKBroker.Broker.Error Code=<case number>".
class BrokerError final : public ZKFoundation::CaseError<BrokerError> {
public:
    enum Case { overridden = 0, timeout = 1 };
    static constexpr int caseCount = 2;
    static constexpr std::string_view domain = "ZKBroker.Broker.Error";
    static constexpr std::string_view description = "";

    BrokerError(Case value) noexcept : CaseError(value) {}
};

template <class Key, class Value>
class Broker : public std::enable_shared_from_this<Broker<Key, Value>> {
public:
    using Error = BrokerError;
    using Clock = Concurrency::ContinuousClock;
    using Instant = Clock::Instant;

    /// The one pending party of a key.
    class State {
    public:
        struct Advertising {
            Value value;
            Concurrency::CheckedContinuation<void> continuation;
        };
        struct Discovering {
            Concurrency::CheckedContinuation<Value> continuation;
        };

        static State advertising(Value value, Concurrency::CheckedContinuation<void> continuation) {
            return State(Advertising{std::move(value), std::move(continuation)});
        }
        static State discovering(Concurrency::CheckedContinuation<Value> continuation) {
            return State(Discovering{std::move(continuation)});
        }

        Advertising* asAdvertising() { return std::get_if<Advertising>(&party_); }
        Discovering* asDiscovering() { return std::get_if<Discovering>(&party_); }

        /// Resumes the party with `error`.
        void fail(Error error) {
            std::visit([&](auto& party) { party.continuation.resumeThrowing(error); }, party_);
        }
        /// Resumes the party with `Error::timeout`.
        void timeout() { fail(Error::timeout); }

    private:
        explicit State(std::variant<Advertising, Discovering> party) : party_(std::move(party)) {}
        std::variant<Advertising, Discovering> party_;
    };

    /// A broker with an empty table whose operations run on `executor`, which
    /// must run one item at a time (a new serial executor by default; tests
    /// may step one by hand).
    static std::shared_ptr<Broker> create(
        std::shared_ptr<Concurrency::Executor> executor = Concurrency::SerialExecutor::create()) {
        return std::shared_ptr<Broker>(new Broker(std::move(executor)));
    }

    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    /// Offers `value` under `key`. Returns once a discoverer has taken it;
    /// throws `Error::overridden` when a newer advertiser of the key comes
    /// first, `Error::timeout` when `deadline` (no tolerance) passes first.
    /// Without a deadline it waits for one of the other two.
    ///
    /// Suspends until then; resumes on the caller's executor.
    Concurrency::Task<void> advertise(Key key, Value value, std::optional<Instant> deadline) {
        const auto self = this->shared_from_this();
        co_await Concurrency::hopTo(*executor_);
        // The body runs inside this broker operation (before the suspension
        // completes), so the table changes without interleaving.
        co_await Concurrency::withCheckedThrowingContinuation<void>(
            [&](Concurrency::CheckedContinuation<void> caller) {
                const auto found = states_.find(key);
                if (found != states_.end()) {
                    if (auto* discoverer = found->second.state.asDiscovering()) {
                        discoverer->continuation.resume(std::move(value));
                        deregister(key);
                        caller.resume();
                        return;
                    }
                    found->second.state.fail(Error::overridden);  // the older advertiser; its value goes
                }
                registerParty(key, State::advertising(std::move(value), std::move(caller)), deadline, std::nullopt,
                              Clock());
            });
    }

    /// Takes the value an advertiser offers under `key`, waiting for one when
    /// none is there. Throws `Error::overridden` when a newer discoverer of the
    /// key comes first, `Error::timeout` when `deadline` passes first.
    ///
    /// Suspends until then; resumes on the caller's executor.
    Concurrency::Task<Value> discover(Key key, std::optional<Instant> deadline) {
        const auto self = this->shared_from_this();
        co_await Concurrency::hopTo(*executor_);
        co_return co_await Concurrency::withCheckedThrowingContinuation<Value>(
            [&](Concurrency::CheckedContinuation<Value> caller) {
                const auto found = states_.find(key);
                if (found != states_.end()) {
                    if (auto* advertiser = found->second.state.asAdvertising()) {
                        Value value = std::move(advertiser->value);
                        advertiser->continuation.resume();
                        deregister(key);
                        caller.resume(std::move(value));
                        return;
                    }
                    found->second.state.fail(Error::overridden);  // the older discoverer
                }
                registerParty(key, State::discovering(std::move(caller)), deadline, std::nullopt, Clock());
            });
    }

private:
    struct Entry {
        State state;
        std::optional<Concurrency::TaskHandle<void>> timer;
        std::uint64_t registration;
    };

    explicit Broker(std::shared_ptr<Concurrency::Executor> executor) : executor_(std::move(executor)) {}

    /// Stores `state` as the party of `key` (dropping any entry still there,
    /// without resuming its party) and starts its time-out.
    void registerParty(const Key& key, State state, std::optional<Instant> deadline,
                       std::optional<Concurrency::Duration> tolerance, Clock clock) {
        deregister(key);
        const std::uint64_t registration = ++registrations_;
        std::optional<Concurrency::TaskHandle<void>> timer;
        if (deadline) {
            // The task starts on the shared pool; its operation runs as one of
            // this broker's operations.
            timer = ZKFoundation::Tasks::deferred(
                *deadline, tolerance, clock, std::nullopt,
                [self = this->shared_from_this(), key, registration] { return self->expire(key, registration); });
        }
        states_.insert_or_assign(key, Entry{std::move(state), std::move(timer), registration});
    }

    /// Cancels the time-out of `key`'s entry, if any, and removes the entry.
    /// Never resumes its party.
    void deregister(const Key& key) {
        const auto found = states_.find(key);
        if (found == states_.end()) {
            return;
        }
        if (found->second.timer) {
            found->second.timer->cancel();
        }
        states_.erase(found);
    }

    /// The time-out of the entry stored under `registration`.
    Concurrency::Task<void> expire(Key key, std::uint64_t registration) {
        co_await Concurrency::hopTo(*executor_);
        const auto found = states_.find(key);
        if (found == states_.end() || found->second.registration != registration) {
            co_return;  // matched, replaced or timed out meanwhile: not ours any more
        }
        Entry entry = std::move(found->second);
        states_.erase(found);
        entry.state.timeout();
    }

    const std::shared_ptr<Concurrency::Executor> executor_;
    // Touched only by operations running on `executor_`.
    std::unordered_map<Key, Entry> states_;
    std::uint64_t registrations_ = 0;
};

}  // namespace ZKBroker
