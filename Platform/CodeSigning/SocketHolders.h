#pragma once
// Who holds the other end of a connected AF_UNIX socket. The kernel records
// on a socket the process that connected it, but any process that inherited
// the descriptor, or was sent it, holds that end just as well: these say
// which processes hold it now.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace CodeSigning {

/// The inode of the socket at the other end of the connected AF_UNIX socket
/// `socket`, from the kernel's socket diagnostics (NETLINK_SOCK_DIAG);
/// nothing when the kernel cannot say.
std::optional<ino_t> peerSocketInode(int socket);

/// Every process (by thread-group id, each once) with a descriptor of the
/// socket whose inode is `inode`, found through /proc/*/task/*/fd. Nothing
/// when a process's descriptors could not be read, unless this process has
/// CAP_SYS_PTRACE: then only what the system itself hides from it goes
/// unread, and no ordinary user can hide a process that way.
std::optional<std::vector<pid_t>> socketHolders(ino_t inode);

}  // namespace CodeSigning
