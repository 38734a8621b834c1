#pragma once
// The request pattern of the volume's operations, written once for all of
// them. Included by Volume.h; include that.
//
// A host entry point hands its reply handler and the asynchronous operation to
// `respond`, which runs the operation in a task of its own (default priority),
// started on the host's calling thread until the operation first waits (most
// send their request to the FUSE process before that, with no hand-off to a
// pool thread on the way), and replies exactly once: with the value, or with the error bridged for the
// host (an error made by `fs_errorForPOSIXError` unchanged). The operation
// itself:
//
//   auto item = Volume::item(fsItem);              // EIO for another class
//   auto channel = takeChannel();                  // ENXIO without a channel
//   const auto node = Volume::node(*item);         // item id - 1; EIO for id 0
//   auto parts = Volume::name(fileName);           // bytes + zero byte; EINVAL for a zero byte inside
//   co_await Item::withLocks({...}, [&]() -> Task<T> {
//       auto reply = co_await Volume::process(*channel, Volume::request(FUSE_LOOKUP, node, std::move(parts)));
//       ...
//   });
//
// Requests carry user, group and process id 0 and wait for their reply
// without a time limit (the channel's own failures end the wait). A FUSE
// error reply arrives as the POSIX error of its number; channel errors, parse
// errors and the item store's errors pass unchanged.
//
//   Volume::bytes(data)          the caller's bytes as a request part, not copied
//   Volume::posixCode(error)     the POSIX code an error carries, if any (a FUSE
//                                error reply's or one made by fs_errorForPOSIXError)
//   Volume::posixError(error)    for operations that report only POSIX codes:
//                                the code kept, ENOSYS as ENOTSUP, anything
//                                else (channel, parse errors) as ENXIO
//   Volume::posixFailure(error)  the same as a failure to pass on without a throw

#include <optional>
#include <utility>

#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/FSKit/ReplyHandler.h"

namespace ZKFSModule {

template <class T, class Operation>
void Volume::respond(FSKit::ReplyHandler<T> reply, Operation operation) {
    Concurrency::spawnHere([reply = std::move(reply), operation = std::move(operation)]() mutable -> Concurrency::Task<void> {
        // Held by this frame while the operation runs. Its error reaches the
        // reply as it was made, not thrown again on the way (`settled`).
        auto owned = std::move(operation);
        std::optional<decltype(owned())> task;
        try {
            task.emplace(owned());
        } catch (...) {
            reply.fail(std::current_exception());
            co_return;
        }
        reply.complete(co_await Concurrency::settled(std::move(*task)));
    });
}

}  // namespace ZKFSModule
