// The broker's rendezvous table on the `Broker` object itself: every
// transition of a key, stepped on an executor the test drains by hand; time-
// outs with short deadlines, including a time-out whose wait has already
// ended when its entry is matched or replaced; many keys at once; and a random
// mix of parties on the real serial executor (run it under TSan).

#include "FSModule/Broker/Broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/UUID.h"

namespace ZKBroker {
namespace {

using namespace std::chrono_literals;
using Concurrency::Task;
using Concurrency::TaskHandle;

// Waits are bounded only so that a broken build fails instead of hanging.
constexpr auto patience = std::chrono::seconds(20);

/// The broker's operations and the parties' tasks run on a manual executor
/// that holds aside the work other threads schedule (time-out tasks sleep on
/// the shared pool and come back for their operation) until the test admits
/// it.
using VornexTest::ManualExecutor;

constexpr auto heldAside = ManualExecutor::OtherThreads::holdAside;

/// How a party ended, as its task records it.
struct Outcome {
    enum Kind { pending, succeeded, overridden, timedOut };
    Kind kind = pending;
    std::string value;  // what a discoverer took

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    static const char* const names[] = {"pending", "succeeded", "overridden", "timedOut"};
    out << names[outcome.kind];
    if (!outcome.value.empty()) {
        out << " with " << outcome.value;
    }
    return out;
}

Outcome::Kind kindOf(const BrokerError& error) {
    return error == BrokerError::overridden ? Outcome::overridden : Outcome::timedOut;
}

template <class Key>
using TestBroker = Broker<Key, std::string>;
using Instant = Concurrency::ContinuousClock::Instant;

/// A party: its task and the outcome it records when it ends.
struct Party {
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    TaskHandle<void> task;

    /// Waits for the task (from the test's thread) and gives its outcome.
    Outcome wait() const {
        task.waitBlocking();
        return *outcome;
    }
};

template <class Key>
Party advertise(const std::shared_ptr<TestBroker<Key>>& broker, Key key, std::string value,
                std::optional<Instant> deadline, Concurrency::SpawnOptions options = {}) {
    Party party;
    party.task = Concurrency::spawn(
        [broker, key, value, deadline, outcome = party.outcome]() -> Task<void> {
            try {
                co_await broker->advertise(key, value, deadline);
                outcome->kind = Outcome::succeeded;
            } catch (const BrokerError& error) {
                outcome->kind = kindOf(error);
            }
        },
        options);
    return party;
}

template <class Key>
Party discover(const std::shared_ptr<TestBroker<Key>>& broker, Key key, std::optional<Instant> deadline,
               Concurrency::SpawnOptions options = {}) {
    Party party;
    party.task = Concurrency::spawn(
        [broker, key, deadline, outcome = party.outcome]() -> Task<void> {
            try {
                outcome->value = co_await broker->discover(key, deadline);
                outcome->kind = Outcome::succeeded;
            } catch (const BrokerError& error) {
                outcome->kind = kindOf(error);
            }
        },
        options);
    return party;
}

Outcome pending() { return {}; }
Outcome succeeded(std::string value = {}) { return {Outcome::succeeded, std::move(value)}; }
Outcome overridden() { return {Outcome::overridden, {}}; }
Outcome timedOut() { return {Outcome::timedOut, {}}; }

TEST(BrokerError, CasesCarryTheirNumberAsCode) {
    EXPECT_EQ(BrokerError(BrokerError::overridden).code(), 0);
    EXPECT_EQ(BrokerError(BrokerError::timeout).code(), 1);
    EXPECT_STREQ(BrokerError(BrokerError::timeout).what(), "Error Domain=ZKBroker.Broker.Error Code=1");
    EXPECT_NE(BrokerError(BrokerError::overridden), BrokerError(BrokerError::timeout));
}

// ---------------------------------------------------------------------------
// The state table, one named scenario per case. Each step starts one party
// and drains the executor, so the broker sees the parties in step order. An
// advertiser offers its own name; a discoverer records the name it took.
// Parties still pending at the end are then met by a counterpart, which shows
// that each one really was the pending party of its key.

struct Step {
    enum Kind { advertise, discover } kind;
    int key;
    std::string party;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::map<std::string, Outcome> expected;  // after the last step
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class BrokerTransitions : public ::testing::TestWithParam<Scenario> {};

TEST_P(BrokerTransitions, PartiesEndAsTheTableSays) {
    const Scenario& scenario = GetParam();
    auto executor = std::make_shared<ManualExecutor>(heldAside);
    auto broker = TestBroker<int>::create(executor);
    std::map<std::string, Party> parties;
    std::map<std::string, Step> steps;

    for (const Step& step : scenario.steps) {
        steps.insert_or_assign(step.party, step);
        parties[step.party] = step.kind == Step::advertise
                                  ? advertise(broker, step.key, step.party, std::nullopt, executor->here())
                                  : discover(broker, step.key, std::nullopt, executor->here());
        executor->drain();
    }
    for (const auto& [name, party] : parties) {
        const auto expected = scenario.expected.find(name);
        ASSERT_NE(expected, scenario.expected.end()) << name;
        EXPECT_EQ(*party.outcome, expected->second) << name;
    }

    for (const auto& [name, party] : parties) {
        if (party.outcome->kind != Outcome::pending) {
            continue;
        }
        const Step& step = steps.at(name);
        const bool advertiser = step.kind == Step::advertise;
        Party counterpart = advertiser ? discover(broker, step.key, std::nullopt, executor->here())
                                       : advertise(broker, step.key, "counterpart", std::nullopt, executor->here());
        executor->drain();
        EXPECT_EQ(*party.outcome, advertiser ? succeeded() : succeeded("counterpart")) << name;
        EXPECT_EQ(*counterpart.outcome, advertiser ? succeeded(name) : succeeded()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerTransitions,
    ::testing::Values(
        Scenario{"EmptyThenAdvertiseWaits", {{Step::advertise, 1, "A"}}, {{"A", pending()}}},
        Scenario{"EmptyThenDiscoverWaits", {{Step::discover, 1, "D"}}, {{"D", pending()}}},
        Scenario{"AdvertisingThenDiscoverMatches",
                 {{Step::advertise, 1, "A"}, {Step::discover, 1, "D"}},
                 {{"A", succeeded()}, {"D", succeeded("A")}}},
        Scenario{"DiscoveringThenAdvertiseMatches",
                 {{Step::discover, 1, "D"}, {Step::advertise, 1, "A"}},
                 {{"A", succeeded()}, {"D", succeeded("A")}}},
        Scenario{"AdvertisingThenAdvertiseOverridesTheOlder",
                 {{Step::advertise, 1, "A"}, {Step::advertise, 1, "A2"}},
                 {{"A", overridden()}, {"A2", pending()}}},
        Scenario{"DiscoveringThenDiscoverOverridesTheOlder",
                 {{Step::discover, 1, "D"}, {Step::discover, 1, "D2"}},
                 {{"D", overridden()}, {"D2", pending()}}},
        Scenario{"TheLatestOfSeveralAdvertisersIsTaken",
                 {{Step::advertise, 1, "A"}, {Step::advertise, 1, "A2"}, {Step::advertise, 1, "A3"},
                  {Step::discover, 1, "D"}},
                 {{"A", overridden()}, {"A2", overridden()}, {"A3", succeeded()}, {"D", succeeded("A3")}}},
        Scenario{"AMatchLeavesTheKeyEmpty",
                 {{Step::advertise, 1, "A"}, {Step::discover, 1, "D"}, {Step::discover, 1, "D2"},
                  {Step::discover, 1, "D3"}},
                 {{"A", succeeded()}, {"D", succeeded("A")}, {"D2", overridden()}, {"D3", pending()}}},
        Scenario{"KeysNeverInteract",
                 {{Step::advertise, 1, "A"}, {Step::discover, 2, "D"}, {Step::advertise, 3, "A3"},
                  {Step::discover, 4, "D4"}},
                 {{"A", pending()}, {"D", pending()}, {"A3", pending()}, {"D4", pending()}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Time-outs.

/// Drains `executor` as time-out work arrives until `party` has ended.
void drainUntilEnded(ManualExecutor& executor, const Party& party) {
    executor.drain();
    while (party.outcome->kind == Outcome::pending && executor.awaitArrival()) {
        executor.admitArrivals();
        executor.drain();
    }
}

TEST(BrokerTimeouts, ALonePartyFailsAtItsDeadlineAndLeavesTheKeyEmpty) {
    for (const Step::Kind kind : {Step::advertise, Step::discover}) {
        auto executor = std::make_shared<ManualExecutor>(heldAside);
        auto broker = TestBroker<int>::create(executor);
        const auto start = Concurrency::ContinuousClock::now();
        const auto deadline = start + 50ms;
        Party lone = kind == Step::advertise ? advertise(broker, 1, "A", deadline, executor->here())
                                             : discover(broker, 1, deadline, executor->here());
        drainUntilEnded(*executor, lone);
        EXPECT_EQ(*lone.outcome, timedOut()) << kind;
        EXPECT_GE(Concurrency::ContinuousClock::now(), deadline) << kind;

        // Nothing of the lone party is left: a counterpart now waits in turn.
        Party later = kind == Step::advertise ? discover(broker, 1, std::nullopt, executor->here())
                                              : advertise(broker, 1, "A2", std::nullopt, executor->here());
        executor->drain();
        EXPECT_EQ(*later.outcome, pending()) << kind;
        Party last = kind == Step::advertise ? advertise(broker, 1, "A3", std::nullopt, executor->here())
                                             : discover(broker, 1, std::nullopt, executor->here());
        executor->drain();
        EXPECT_EQ(*later.outcome, kind == Step::advertise ? succeeded("A3") : succeeded()) << kind;
        EXPECT_EQ(*last.outcome, kind == Step::advertise ? succeeded() : succeeded("A2")) << kind;
    }
}

TEST(BrokerTimeouts, TheDeadlineBelongsToTheKeyItsPartyWaitsOn) {
    auto executor = std::make_shared<ManualExecutor>(heldAside);
    auto broker = TestBroker<int>::create(executor);
    Party patient = advertise(broker, 1, "A", std::nullopt, executor->here());
    Party hasty = discover(broker, 2, Concurrency::ContinuousClock::now() + 20ms, executor->here());
    drainUntilEnded(*executor, hasty);
    EXPECT_EQ(*hasty.outcome, timedOut());
    EXPECT_EQ(*patient.outcome, pending());
    Party taker = discover(broker, 1, std::nullopt, executor->here());
    executor->drain();
    EXPECT_EQ(*patient.outcome, succeeded());
    EXPECT_EQ(*taker.outcome, succeeded("A"));
}

// A time-out is cancelled when its entry leaves the table; when its wait has
// already ended it still comes to the broker, and must then leave the newer
// entry of the key alone. The time-out's operation waits aside while the
// entry is matched (or replaced) and a new party registers.
TEST(BrokerTimeouts, ATimeoutThatCameTooLateLeavesTheNewerPartyAlone) {
    for (const bool matched : {true, false}) {
        auto executor = std::make_shared<ManualExecutor>(heldAside);
        auto broker = TestBroker<int>::create(executor);
        Party first = advertise(broker, 1, "A", Concurrency::ContinuousClock::now(), executor->here());
        executor->drain();
        ASSERT_TRUE(executor->awaitArrival());  // A's time-out has woken up and wants to run

        Party taker;
        if (matched) {
            taker = discover(broker, 1, std::nullopt, executor->here());
            executor->drain();
            EXPECT_EQ(*first.outcome, succeeded());
            EXPECT_EQ(*taker.outcome, succeeded("A"));
        }
        Party newer = advertise(broker, 1, "A2", std::nullopt, executor->here());
        executor->drain();
        EXPECT_EQ(*first.outcome, matched ? succeeded() : overridden());

        executor->admitArrivals();
        executor->drain();  // A's time-out runs now
        EXPECT_EQ(*newer.outcome, pending()) << "matched " << matched;

        Party last = discover(broker, 1, std::nullopt, executor->here());
        executor->drain();
        EXPECT_EQ(*newer.outcome, succeeded()) << "matched " << matched;
        EXPECT_EQ(*last.outcome, succeeded("A2")) << "matched " << matched;
    }
}

// The same without holding anything back: the replaced party's time-out is
// cancelled, and when its deadline has passed the replacement still waits.
TEST(BrokerTimeouts, AReplacedPartysDeadlineDoesNotReachItsReplacement) {
    auto executor = std::make_shared<ManualExecutor>(heldAside);
    auto broker = TestBroker<int>::create(executor);
    const auto deadline = Concurrency::ContinuousClock::now() + 30ms;
    Party first = advertise(broker, 1, "A", deadline, executor->here());
    executor->drain();
    Party second = advertise(broker, 1, "A2", std::nullopt, executor->here());
    executor->drain();
    EXPECT_EQ(*first.outcome, overridden());

    // A party whose deadline comes later than A's shows when A's has passed.
    Party probe = discover(broker, 2, deadline + 50ms, executor->here());
    drainUntilEnded(*executor, probe);
    EXPECT_EQ(*probe.outcome, timedOut());
    EXPECT_EQ(*second.outcome, pending());

    Party taker = discover(broker, 1, std::nullopt, executor->here());
    executor->drain();
    EXPECT_EQ(*second.outcome, succeeded());
    EXPECT_EQ(*taker.outcome, succeeded("A2"));
}

// ---------------------------------------------------------------------------
// The real serial executor.

TEST(BrokerConcurrency, ManyVolumesPairUpAtOnce) {
    auto broker = TestBroker<Foundation::UUID>::create();
    const auto deadline = Concurrency::ContinuousClock::now() + std::chrono::duration_cast<Concurrency::Duration>(patience);
    std::vector<Foundation::UUID> volumes(1000);
    std::vector<Party> advertisers;
    std::vector<Party> discoverers;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // Half the volumes are discovered before they are advertised (as far
        // as the pool's order goes), half the other way round.
        if (i % 2 == 0) {
            discoverers.push_back(discover(broker, volumes[i], deadline));
            advertisers.push_back(advertise(broker, volumes[i], volumes[i].uuidString(), deadline));
        } else {
            advertisers.push_back(advertise(broker, volumes[i], volumes[i].uuidString(), deadline));
            discoverers.push_back(discover(broker, volumes[i], deadline));
        }
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(advertisers[i].wait(), succeeded()) << i;
        EXPECT_EQ(discoverers[i].wait(), succeeded(volumes[i].uuidString())) << i;
    }
}

// Parties of both kinds on a few keys, with deadlines from already past to a
// few milliseconds: every party ends once, and every success pairs one
// advertiser with one discoverer of its key.
TEST(BrokerConcurrency, RandomMixEndsEveryPartyOnceAndPairsSuccessesExactly) {
    auto broker = TestBroker<int>::create();
    std::mt19937 random(20240601);
    constexpr int keys = 6;
    constexpr int rounds = 4000;
    struct Started {
        Step::Kind kind;
        int key;
        std::string value;
        Party party;
    };
    std::vector<Started> started;
    started.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const int key = static_cast<int>(random() % keys);
        const auto deadline = Concurrency::ContinuousClock::now() + std::chrono::microseconds(random() % 3000) -
                              std::chrono::microseconds(500);
        if (random() % 2 == 0) {
            std::string value = std::to_string(key) + ":" + std::to_string(i);
            started.push_back({Step::advertise, key, value, advertise(broker, key, value, deadline)});
        } else {
            started.push_back({Step::discover, key, {}, discover(broker, key, deadline)});
        }
    }

    std::set<std::string> advertisedAndTaken;
    std::multiset<std::string> taken;
    std::size_t failures = 0;
    for (const auto& entry : started) {
        const Outcome outcome = entry.party.wait();
        ASSERT_NE(outcome.kind, Outcome::pending);
        if (outcome.kind != Outcome::succeeded) {
            ++failures;
            continue;
        }
        if (entry.kind == Step::advertise) {
            advertisedAndTaken.insert(entry.value);
        } else {
            EXPECT_TRUE(outcome.value.starts_with(std::to_string(entry.key) + ":")) << outcome.value;
            taken.insert(outcome.value);
        }
    }
    // Each successful advertiser's value was taken exactly once, and nothing
    // else was taken.
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), advertisedAndTaken);
    EXPECT_EQ(taken.size(), advertisedAndTaken.size());
    EXPECT_GT(failures, 0u);
    EXPECT_GT(taken.size(), 0u);
}

}  // namespace
}  // namespace ZKBroker
