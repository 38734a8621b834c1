#pragma once
// Receiving what a file system or a volume answers through its reply
// handlers: `handler()` makes one whose outcome lands in the inbox, and
// `take()` waits for it with a generous limit, so a test of an entry point
// that replies later, from a task, neither sleeps nor hangs.

#include <chrono>
#include <optional>
#include <string>

#include "Mailbox.h"
#include "Platform/FSKit/ReplyHandler.h"

namespace Vornex::Testing {

template <class T>
class ReplyInbox {
public:
    using Outcome = typename FSKit::ReplyHandler<T>::Outcome;

    /// A handler for one call of `operation`; its outcome goes to this inbox,
    /// which must outlive the reply.
    FSKit::ReplyHandler<T> handler(std::string operation = "operation") {
        return FSKit::ReplyHandler<T>(std::move(operation), [this](Outcome outcome) { outcomes_.put(std::move(outcome)); });
    }

    /// The oldest outcome; nothing when none came within `limit`.
    std::optional<Outcome> take(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return outcomes_.take(limit);
    }

private:
    Mailbox<Outcome> outcomes_;
};

}  // namespace Vornex::Testing
