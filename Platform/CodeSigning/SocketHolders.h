#pragma once
// Who holds the other end of a connected AF_UNIX socket. The kernel records
// on a socket the process that connected it, but any process that inherited
// the descriptor, or was sent it, holds that end just as well: these say
// which processes hold it now.

#include <sys/types.h>

#include <optional>

namespace CodeSigning {

/// The inode of the socket at the other end of the connected AF_UNIX socket
/// `socket`, from the kernel's socket diagnostics (NETLINK_SOCK_DIAG);
/// nothing when the kernel cannot say.
std::optional<ino_t> peerSocketInode(int socket);

/// True when the process `holder` (by thread-group id) has a descriptor of
/// the socket whose inode is `inode` and no other process has one, found
/// through /proc/PID/fd (and the tables of threads that have their own). The
/// holder is looked at first, so a peer that does not hold its own end costs
/// one process's scan; an admitted one costs a scan of every process, which
/// stops at the first other holder. False when a process's descriptors could
/// not be read, unless this process has CAP_SYS_PTRACE: then only what the
/// system itself hides from it goes unread, and no ordinary user can hide a
/// process that way.
bool isHeldOnlyBy(ino_t inode, pid_t holder);

}  // namespace CodeSigning
