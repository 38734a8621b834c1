/*
 * Hosts the program's XPC service: `run` publishes one peer set-up in `published`, then enters a
 * start routine that accepts connections through `XPC::main` or a Mach service listener. The start
 * routines pass an accepted connection to `setUpPeer`, which applies the published set-up before
 * the connection becomes active. Events then reach the handler put in by `installDispatch`, and
 * `dispatch` runs a request as a task wrapped by `serve`. Publication must precede the start
 * routine, since a connection accepted earlier would get no handler.
 */
#include "FSModule/XPC/ServiceHost.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/Bundle.h"
#include "Platform/XPC/Transaction.h"

namespace ZKXPC::ServiceHost {

namespace {

/// The set-up `run` publishes, before any peer can be accepted; accepted
/// connections read it afterwards. Never destroyed: connection queues may
/// still read it while the process exits.
std::atomic<const SetUp*> published{nullptr};

// Keeps the caller's frame, and with it the listener held there, alive for good. The loop is
// needed because `pause` returns once a signal handler has run.
[[noreturn]] void parkMainThread() {
    for (;;) {
        pause();
    }
}

// On Linux the first thread's id equals the process id, while other threads have ids of their own.
bool onMainThread() {
    return syscall(SYS_gettid) == getpid();
}

void setUpPeer(const std::shared_ptr<XPC::Connection>& connection) {
    // Acquire pairs with the release in `run`, so a queue that sees the pointer also sees a fully
    // built set-up.
    if (const auto* setUp = published.load(std::memory_order_acquire)) {
        (*setUp)(connection);
    }
}

Concurrency::Task<void> serve(std::function<Concurrency::Task<void>()> request,
                              std::shared_ptr<XPC::Connection> connection) {
    try {
        // `request` must stay in this frame while its task runs: a coroutine lambda's captures
        // live in the function object, not in the coroutine.
        co_await request();
    } catch (...) {
        // The server has logged what it must; nothing may keep the
        // transaction open.
    }
    // Releases what the request captured while the transaction is still open.
    request = nullptr;
    XPC::transactionEnd();
    connection->cancel();
}

}  // namespace

StartRoutine xpcService() {
    return [] {
        XPC::main([](const std::shared_ptr<XPC::Connection>& connection) {
            setUpPeer(connection);
            connection->resume();
        });
    };
}

StartRoutine bundleService(std::string peerCodeSigningRequirements, const Logging::Logger& logger) {
    return [requirement = std::move(peerCodeSigningRequirements), &logger] {
        const auto name = XPC::mainBundleInfoString("CFBundleIdentifier");
        if (!name) {
            Base::fatalError("XPC service without a bundle identifier");
        }
        const auto listener = listen(*name, requirement, &setUpPeer, logger);
        parkMainThread();
    };
}

StartRoutine machService(std::string machService, std::string peerCodeSigningRequirements,
                         const Logging::Logger& logger) {
    return [machService = std::move(machService), requirement = std::move(peerCodeSigningRequirements), &logger] {
        const auto listener = listen(machService, requirement, &setUpPeer, logger);
        parkMainThread();
    };
}

void run(const StartRoutine& start, SetUp setUp) {
    if (!onMainThread()) {
        Base::fatalError();
    }
    const auto* fresh = new SetUp(std::move(setUp));
    const SetUp* none = nullptr;
    // The exchange succeeds only while the pointer is null, and nothing resets it, so a second
    // call ends in the fatal stop.
    if (!published.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) {
        Base::fatalError();  // a server ran before in this process
    }
    start();
    std::exit(0);
}

void installDispatch(const std::shared_ptr<XPC::Connection>& connection, EventHandler handler) {
    // The handler holds the connection; the connection drops its handler
    // when it ends, which breaks the cycle.
    connection->setEventHandler([connection, handler = std::move(handler)](const XPC::Object& event) {
        handler(connection, event);
    });
}

void dispatch(std::shared_ptr<XPC::Connection> connection, std::function<Concurrency::Task<void>()> request) {
    // Opened here and not in the task, so that no gap is left before the task's first step;
    // `serve` makes the matching end call.
    XPC::transactionBegin();
    Concurrency::spawn([request = std::move(request), connection = std::move(connection)]() mutable {
        return serve(std::move(request), std::move(connection));
    });
}

std::shared_ptr<XPC::Connection> listen(std::string_view machService, std::string_view peerCodeSigningRequirements,
                                        SetUp setUp, const Logging::Logger& logger) {
    auto listener = XPC::Connection::createMachService(machService, true);
    // Has to precede `activate`, or peers could arrive before the requirement applies.
    if (listener->setPeerCodeSigningRequirement(peerCodeSigningRequirements) != 0) {
        // A configuration error of the embedding program.
        logger.error("Failed to set XPC peer code signing requirement");
        Base::fatalError();
    }
    listener->setEventHandler([setUp = std::move(setUp)](const XPC::Object& event) {
        if (!event || event.type() != XPC::Type::connection) {
            return;
        }
        const auto connection = event.connectionValue();
        setUp(connection);
        connection->activate();
    });
    listener->activate();
    return listener;
}

std::optional<std::int64_t> version(const Logging::Logger& logger) {
    logger.info("Received 'version' request");
    const auto text = XPC::mainBundleInfoString("CFBundleVersion");
    const auto version = text ? parseBundleVersion(*text) : std::nullopt;
    if (!version) {
        logger.error("Failed to read CFBundleVersion");
    }
    return version;
}

std::optional<std::int64_t> parseBundleVersion(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone "-" or a second sign, as in "+-5", stops here.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    // Digits are taken as a magnitude so that the most negative value parses.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // "1.2" parses as 1 but ends at the dot, and twenty nines overflow uint64; both give nothing.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto largest = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > largest + 1) {
            return std::nullopt;
        }
        // For "-9223372036854775808" the magnitude is `largest + 1`, which no positive int64 can
        // hold for negation, so INT64_MIN is returned directly.
        return magnitude == largest + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace ZKXPC::ServiceHost
