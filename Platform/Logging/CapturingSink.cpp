/*
 * Swaps a recording store in as the process's sink for the lifetime of the object. Logging threads
 * append to the store under its mutex and wake waiters, while the query methods read it under the
 * same mutex.
 */
#include "Platform/Logging/CapturingSink.h"

namespace Logging {

// Shared rather than owned outright: a thread that fetched this sink just before the destructor
// ran can still write to it.
struct CapturingSink::Store final : Sink {
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::vector<Record> records;

    void write(const Record& record) override {
        std::lock_guard lock(mutex);
        records.push_back(record);
        recorded.notify_all();
    }

    // The caller must hold `mutex`; locking it here would deadlock `waitFor`, which runs this as
    // its wait predicate.
    bool containsLocked(Level level, std::string_view message) const {
        for (const auto& record : records) {
            if (record.level == level && record.message == message) {
                return true;
            }
        }
        return false;
    }
};

CapturingSink::CapturingSink() : store_(std::make_shared<Store>()), previous_(setSink(store_)) {}

CapturingSink::~CapturingSink() { setSink(previous_); }

std::vector<Record> CapturingSink::records() const {
    std::lock_guard lock(store_->mutex);
    return store_->records;
}

bool CapturingSink::contains(Level level, std::string_view message) const {
    std::lock_guard lock(store_->mutex);
    return store_->containsLocked(level, message);
}

bool CapturingSink::waitFor(Level level, std::string_view message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(store_->mutex);
    // The predicate is tested before sleeping, so a line already recorded returns true at once;
    // false means the timeout passed without one.
    return store_->recorded.wait_for(lock, timeout, [&] { return store_->containsLocked(level, message); });
}

void CapturingSink::clear() {
    std::lock_guard lock(store_->mutex);
    store_->records.clear();
}

}  // namespace Logging
