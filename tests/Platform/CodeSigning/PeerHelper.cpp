// A peer for the identity tests: connects to the AF_UNIX stream socket named
// on its command line, writes one byte, then waits for the other side to close.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 1;
    }
    const char byte = 1;
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        return 1;
    }
    char buffer;
    while (read(fd, &buffer, 1) > 0) {
    }
    return 0;
}
