/*
 * Every operation decides under the state lock, changing mode, count and queue in one step, so no
 * caller sees a half-made transition. Waiters let in by `unlock()` or `downgrade()` leave that
 * step as a detached chain, which `resume()` schedules once the state lock is dropped. Their holds
 * are already counted by then, so a woken task checks nothing again and no newcomer can slip in
 * ahead of it.
 */
#include "FSModule/Foundation/Concurrency/AsyncReadWriteLock.h"

#include <utility>

#include "Platform/Base/Fatal.h"

namespace ZKFoundation {

namespace {

[[noreturn]] void illegalLockState(Base::SourceLocation location = Base::SourceLocation::current()) {
    Base::fatalError("Illegal lock state", location);
}

}  // namespace

void AsyncReadWriteLock::Waiter::prepare(std::coroutine_handle<> suspended) {
    handle = suspended;
    job = Concurrency::currentJobReference();
    executor = Concurrency::currentExecutor() ? Concurrency::currentExecutor() : &Concurrency::globalExecutor();
}

void AsyncReadWriteLock::State::append(Waiter& waiter) {
    waiter.next = nullptr;
    if (tail) {
        tail->next = &waiter;
    } else {
        head = &waiter;
    }
    tail = &waiter;
}

// Admits the run of readers at the head of the queue into a read-held lock and
// returns them as a detached chain.
AsyncReadWriteLock::Waiter* AsyncReadWriteLock::State::admitReaders() {
    // With one holder and the queue R1, R2, W, R3, the count goes from 1 to 3, R1 and R2 are
    // returned, and W becomes the head with R3 still behind it.
    Waiter* first = head;
    Waiter* last = nullptr;
    for (Waiter* waiter = head; waiter && waiter->mode == Mode::reading; waiter = waiter->next) {
        ++count;
        last = waiter;
    }
    if (!last) {
        return nullptr;
    }
    head = last->next;
    if (!head) {
        tail = nullptr;
    }
    // Without this cut `resume()` would walk on into waiters that are still queued and not
    // admitted.
    last->next = nullptr;
    return first;
}

// The lock is free: admits the head, and the readers behind a reading head.
AsyncReadWriteLock::Waiter* AsyncReadWriteLock::State::resumeContenders() {
    Waiter* first = head;
    if (!first) {
        return nullptr;
    }
    // `admitReaders()` only adds to the count, so the mode must be set here. The count is 0 on
    // entry and ends as the length of the run.
    mode = first->mode;
    if (first->mode == Mode::writing) {
        count = 1;
        head = first->next;
        if (!head) {
            tail = nullptr;
        }
        first->next = nullptr;
        return first;
    }
    return admitReaders();
}

void AsyncReadWriteLock::resume(Waiter* chain) {
    while (chain) {
        // Read everything first: once scheduled, the frame (and this node in
        // it) may run and go away.
        Waiter* next = chain->next;
        Concurrency::Executor* executor = chain->executor;
        Concurrency::ScheduledResume item{chain->handle, std::move(chain->job)};
        executor->enqueue(std::move(item));
        chain = next;
    }
}

bool AsyncReadWriteLock::State::admit(Mode wanted) {
    if (!mode) {
        mode = wanted;
        count = 1;
        return true;
    }
    if (readHeld() && wanted == Mode::reading) {
        ++count;  // also while writers or an upgrader wait
        return true;
    }
    return false;
}

bool AsyncReadWriteLock::LockAwaiter::await_suspend(std::coroutine_handle<> handle) {
    return lock_.state_.withLock([&](State& state) {
        if (state.admit(waiter_.mode)) {
            return false;
        }
        // The node must be complete before it is queued: once the state lock drops, a release on
        // another thread may schedule this frame.
        waiter_.prepare(handle);
        state.append(waiter_);
        return true;
    });
}

bool AsyncReadWriteLock::tryLock(Mode mode) {
    return state_.withLock([&](State& state) { return state.admit(mode); });
}

bool AsyncReadWriteLock::UpgradeAwaiter::await_suspend(std::coroutine_handle<> handle) {
    return lock_.state_.withLock([&](State& state) {
        if (!state.readHeld()) {
            illegalLockState();
        }
        // The one share left is the caller's own. It turns into the write hold, so the count stays
        // 1.
        if (state.count == 1) {
            state.mode = Mode::writing;
            waiter_.granted = true;
            return false;
        }
        if (state.upgrade) {
            waiter_.granted = false;
            return false;
        }
        waiter_.prepare(handle);
        waiter_.next = nullptr;
        // The waiting upgrader's share stays counted, so the count is at least 2 as long as this
        // slot is filled.
        state.upgrade = &waiter_;
        return true;
    });
}

bool AsyncReadWriteLock::tryUpgrade() {
    return state_.withLock([](State& state) {
        if (!state.readHeld()) {
            illegalLockState();
        }
        if (state.count == 1) {
            state.mode = Mode::writing;
            return true;
        }
        return false;
    });
}

void AsyncReadWriteLock::downgrade() {
    Waiter* admitted = state_.withLock([](State& state) {
        if (state.mode != Mode::writing || state.count != 1) {
            illegalLockState();
        }
        // The count stays 1, as the writer's hold becomes the first read share and admitted
        // readers add to it.
        state.mode = Mode::reading;
        return state.admitReaders();
    });
    resume(admitted);
}

void AsyncReadWriteLock::unlock() {
    Waiter* admitted = state_.withLock([](State& state) -> Waiter* {
        if (!state.mode || state.count <= 0) {
            illegalLockState();
        }
        // No upgrader can be waiting here, because the release that brings the count down to 1
        // hands it the lock below.
        if (state.count == 1) {
            state.mode.reset();
            state.count = 0;
            return state.resumeContenders();
        }
        --state.count;
        if (state.count == 1 && state.upgrade) {
            // The one holder left is the upgrader: it becomes the writer.
            state.mode = Mode::writing;
            state.upgrade->granted = true;
            // With three readers, one of them upgrading, the first release leaves 2 and the second
            // leaves 1 and gets here. The node's `next` is null, so it is a chain of one, and the
            // emptied slot lets a later upgrade wait.
            return std::exchange(state.upgrade, nullptr);
        }
        return nullptr;
    });
    resume(admitted);
}

}  // namespace ZKFoundation
