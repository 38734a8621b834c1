#pragma once
// How a client that cancels its connection lets go of its socket (internal to
// the XPC layer).
//
// A service admits a message only from a process that still holds the
// connection when the message is read (CodeSigning/Admission.h). A client
// that closed its socket right after a one-way message would be refused for
// a message it rightly sent, so on cancel it only shuts down its sending
// side: the service reads everything sent before, then the end of stream,
// and ends its side; the client's socket closes once it sees that end, or
// after `orderlyCloseLimit` at most when the service does not end it.
// Whatever the service sends meanwhile is read and dropped.

#include <chrono>
#include <memory>

namespace Dispatch {
class DispatchQueue;
}  // namespace Dispatch

namespace XPC {

inline constexpr std::chrono::seconds orderlyCloseLimit{5};

/// Shuts down the sending side of the connected socket `fd` and keeps
/// `holder` (what keeps `fd` open) until the peer has ended the connection or
/// `limit` has passed, watching on `queue`. No read source may be watching
/// `fd` any more. Closes at once (shutting down both sides) when it cannot
/// watch. Any thread.
void closeWhenPeerEnds(int fd, std::shared_ptr<void> holder, std::shared_ptr<Dispatch::DispatchQueue> queue,
                       std::chrono::milliseconds limit = orderlyCloseLimit);

}  // namespace XPC
