// Fuzzes the XPC wire decoder with arbitrary packets and descriptors. The
// first input byte says how many descriptors come with the packet (pipe and
// socket ends alternately, so endpoints can be valid); the rest is the packet.
// Checks: no crash, every descriptor closed after the decoded message is gone,
// and what decodes encodes again to a packet that decodes to the same thing.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/XPC/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t wanted = data[0] % (XPC::Wire::maximumDescriptors + 3);
    std::vector<int> descriptors;
    std::vector<int> spare;
    while (descriptors.size() < wanted) {
        int pair[2];
        const bool sockets = descriptors.size() % 2 == 1;
        if ((sockets ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) : pipe2(pair, O_CLOEXEC)) != 0) {
            std::abort();
        }
        descriptors.push_back(pair[0]);
        spare.push_back(pair[1]);
    }
    const std::vector<int> given = descriptors;
    {
        auto decoded = XPC::Wire::decode({data + 1, size - 1}, std::move(descriptors));
        if (decoded) {
            auto encoded = XPC::Wire::encode(decoded->message, decoded->messageId, decoded->replyTo,
                                             decoded->expectsReply);
            if (!encoded) {
                std::abort();  // what was accepted must be sendable again
            }
            std::vector<int> copies;
            for (int fd : encoded->descriptors) {
                copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
            }
            auto again = XPC::Wire::decode(encoded->bytes, std::move(copies));
            if (!again || again->message.description() != decoded->message.description()) {
                std::abort();
            }
        }
    }
    for (int fd : given) {
        if (fcntl(fd, F_GETFD) != -1) {
            std::abort();  // a descriptor outlived its message
        }
    }
    for (int fd : spare) {
        close(fd);
    }
    return 0;
}
