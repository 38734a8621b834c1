#pragma once
// Admitting a peer under a code-signing requirement.
//
// On Linux the identity embedded in a program file says little about a
// process that its user controls, so a peer is admitted only when all of
// these hold, checked once its first message has arrived:
// - the executable of the process the kernel recorded on the socket meets the
//   requirement;
// - that process runs only anchored code: it is not traced, its environment
//   holds no dynamic-loader injection, and every executable mapping is a file
//   owned by root that nobody else can write (ProcessIntegrity.h);
// - that process is the only holder of the peer's end of the socket
//   (SocketHolders.h): a process that connected and then handed its socket to,
//   or kept it beside, an admitted program is not that program.
// Anything that cannot be established refuses the peer.
//
// What remains: the check is a snapshot at the first message. A process of
// the peer's own user that may trace it (as the system's ptrace policy
// allows) can take over the admitted process afterwards, or write to its
// memory through /proc; a descriptor of the peer's socket travelling inside
// an SCM_RIGHTS message is held by no process and so not seen; the admitted
// process may later fork or pass the socket on; and a program that meets the
// requirement but does what its arguments or files tell it serves whoever
// starts it. The listener itself must be able to read every process's /proc
// entries (it runs as root), or it admits nobody.

#include "Platform/CodeSigning/Requirement.h"

namespace CodeSigning {

/// True when the peer of the connected AF_UNIX socket `socket` may be
/// admitted under `requirement` now.
bool admitsPeer(const Requirement& requirement, int socket);

}  // namespace CodeSigning
