/*
 * Keeps one process-wide count of open transactions, atomic so that any thread may change it.
 */
#include "Platform/XPC/Transaction.h"

#include <atomic>

#include "Platform/Base/Fatal.h"

namespace XPC {

namespace {
std::atomic<std::int64_t> openTransactions{0};
}

void transactionBegin() {
    openTransactions.fetch_add(1, std::memory_order_relaxed);
}

void transactionEnd() {
    // fetch_sub returns the count before the subtraction: 1 is a valid last end, 0 is fatal.
    if (openTransactions.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        Base::fatalError("Unbalanced XPC transaction");
    }
}

std::int64_t transactionCount() {
    return openTransactions.load(std::memory_order_relaxed);
}

}  // namespace XPC
