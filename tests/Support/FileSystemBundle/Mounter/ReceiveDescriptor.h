#pragma once
// The receiving side of the mount helper's descriptor hand-back.

#include <sys/socket.h>

#include <cstring>

namespace MounterTesting {

/// Receives one data byte (into `byte`) with the descriptor sent alongside
/// it; -1 when no byte or no descriptor came.
inline int receiveDescriptor(int sock, char* byte, int flags = 0) {
    struct iovec iov = {byte, 1};
    union {
        struct cmsghdr header;
        char buffer[CMSG_SPACE(sizeof(int))];
    } control;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof control.buffer;
    if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags) != 1) return -1;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (!cmsg || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

}  // namespace MounterTesting
