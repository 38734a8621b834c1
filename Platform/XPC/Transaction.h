#pragma once
// Transactions: a program counts the work in flight that must keep it alive.
// A server opens one when a request arrives and closes it when the request's
// handler has finished.

#include <cstdint>

namespace XPC {

void transactionBegin();
/// A fatal stop when no transaction is open.
void transactionEnd();
/// The number of open transactions.
std::int64_t transactionCount();

}  // namespace XPC
