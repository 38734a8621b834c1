#include "Platform/XPC/OrderlyClose.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchSourceRead.h"
#include "Platform/XPC/Wire.h"

namespace XPC {

namespace {

// Packets dropped per readiness event, so that a peer that keeps sending
// cannot hold the queue.
constexpr int packetsPerEvent = 16;

// A socket waiting for its peer's end, with the timer that bounds the wait.
// The sources' handlers hold it; cancelling both drops them, and with them
// the socket and the timer.
struct Closing {
    Closing(std::shared_ptr<void> holder, int timer) : holder(std::move(holder)), timer(timer) {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing() { close(timer); }

    // On the queue.
    void finish() {
        peerSource->cancel();
        timerSource->cancel();
    }

    const std::shared_ptr<void> holder;
    const int timer;
    std::shared_ptr<Dispatch::DispatchSourceRead> peerSource;
    std::shared_ptr<Dispatch::DispatchSourceRead> timerSource;
};

enum class Drained { more, empty, ended };

// Reads one packet and drops it, closing any descriptor it carried.
Drained dropPacket(int fd) {
    char bytes[512];
    iovec vector{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Wire::maximumDescriptors)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count;
    do {
        count = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::empty : Drained::ended;
    }
    bool descriptors = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const std::size_t number = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < number; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                close(received);
                descriptors = true;
            }
        }
    }
    // An empty packet without descriptors is the end of stream.
    return count == 0 && !descriptors ? Drained::ended : Drained::more;
}

}  // namespace

void closeWhenPeerEnds(int fd, std::shared_ptr<void> holder, std::shared_ptr<Dispatch::DispatchQueue> queue,
                       std::chrono::milliseconds limit) {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    when.it_value.tv_nsec = static_cast<long>(limit.count() % 1000) * 1'000'000;
    if (timer < 0 || timerfd_settime(timer, 0, &when, nullptr) != 0) {
        if (timer >= 0) {
            close(timer);
        }
        shutdown(fd, SHUT_RDWR);
        return;  // `holder` lets go now
    }
    shutdown(fd, SHUT_WR);
    auto closing = std::make_shared<Closing>(std::move(holder), timer);
    using Dispatch::DispatchSourceRead;
    closing->peerSource = DispatchSourceRead::create(fd, queue, DispatchSourceRead::Delivery::immediateWhenIdle);
    closing->timerSource = DispatchSourceRead::create(timer, queue, DispatchSourceRead::Delivery::immediateWhenIdle);
    closing->peerSource->setEventHandler([closing, fd] {
        for (int i = 0; i < packetsPerEvent; ++i) {
            switch (dropPacket(fd)) {
            case Drained::more:
                continue;
            case Drained::empty:
                return;
            case Drained::ended:
                closing->finish();
                return;
            }
        }
    });
    closing->timerSource->setEventHandler([closing] { closing->finish(); });
    closing->peerSource->activate();
    closing->timerSource->activate();
}

}  // namespace XPC
