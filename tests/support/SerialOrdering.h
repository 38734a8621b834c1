#pragma once
// Deterministic ordering for tests, without sleeps: tasks started with a serial
// executor as their preference begin in the order they were spawned, and each
// runs on it until it first suspends. So after `drain(serial)` returns, every
// task spawned on `serial` before it has reached its first suspension (it is
// queued on a semaphore, waiting on a future, ...).

#include <memory>
#include <utility>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace VornexTest {

template <class Operation>
auto spawnOnSerial(const std::shared_ptr<Concurrency::SerialExecutor>& serial, Operation operation) {
    return Concurrency::spawn(std::move(operation), {std::nullopt, serial.get()});
}

/// Blocks the calling (non-runtime) thread until everything queued on
/// `serial` before this call has run up to its next suspension.
inline void drain(const std::shared_ptr<Concurrency::SerialExecutor>& serial) {
    Concurrency::runBlocking([serial]() -> Concurrency::Task<void> { co_await Concurrency::hopTo(*serial); });
}

}  // namespace VornexTest
