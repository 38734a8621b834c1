// A peer process for the multi-process XPC tests. Modes:
//   serve DIR NAME       a service listener; answers the requests below
//   advertise DIR BROKER an anonymous listener answering the same requests,
//                        whose endpoint it stores at the service BROKER
//   client DIR NAME [FILE]
//                        sends one "echo" to NAME, prints "reply" or "error";
//                        maps FILE as code first, when given
//   idle DIR -           prints "ready", then waits
//   speak DIR FD         sends one "echo" on the connected socket FD it was
//                        given, prints "sent", then "reply" or "error", then
//                        "ready" and waits
//   serve-few DIR NAME   like serve, with room for only three more
//                        descriptors once ready
//   service DIR -        runs as an XPC service under its bundle identifier
// Requests ("Do"): "echo" replies with the request's entries and "Pid";
// "write-fd" writes "hello" to the descriptor under "FileHandle"; "exit" ends
// the process without replying; "store" keeps "Endpoint"; "fetch" replies
// with the kept "Endpoint".
// Servers print "ready" once they can be reached, then run until killed.

#include <fcntl.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Wire.h"
#include "tests/support/XPCCall.h"

namespace {

std::mutex storedMutex;
XPC::Object storedEndpoint;

void answer(const XPC::Object& request) {
    const std::string* what = request.get("Do").stringValue();
    if (!what) {
        return;
    }
    XPC::Object reply = XPC::Object::createReply(request);
    if (*what == "exit") {
        _exit(0);
    } else if (*what == "echo") {
        request.forEach([&](const std::string& key, const XPC::Object& value) {
            reply.set(key, value);
            return true;
        });
        reply.set("Pid", XPC::Object::int64(getpid()));
    } else if (*what == "write-fd") {
        const int fd = request.get("FileHandle").dupFileDescriptor();
        const bool written = fd >= 0 && write(fd, "hello", 5) == 5;
        if (fd >= 0) {
            close(fd);
        }
        reply.set("Done", XPC::Object::boolean(written));
    } else if (*what == "store") {
        std::lock_guard lock(storedMutex);
        storedEndpoint = request.get("Endpoint");
    } else if (*what == "fetch") {
        std::lock_guard lock(storedMutex);
        reply.set("Endpoint", storedEndpoint);
    }
    if (reply) {
        request.remoteConnection()->sendMessage(reply);
    }
}

void serveOn(const std::shared_ptr<XPC::Connection>& listener) {
    listener->setEventHandler([](const XPC::Object& event) {
        if (auto peer = event.connectionValue()) {
            peer->setEventHandler([](const XPC::Object& message) {
                if (message.type() == XPC::Type::dictionary) {
                    answer(message);
                }
            });
            peer->activate();
        }
    });
    listener->activate();
}

// Returns once the service `name` accepts connections (its spare descriptor
// and timer are in place by the time a connection is answered).
void waitUntilListening(const std::string& name) {
    auto connection = XPC::Connection::createMachService(name);
    connection->setEventHandler([](const XPC::Object&) {});
    connection->activate();
    XPC::Object request = XPC::Object::dictionary();
    request.set("Do", XPC::Object::string("echo"));
    VornexTest::callAndWait(connection, request);
    connection->cancel();
}

[[noreturn]] void runForever() {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

using VornexTest::callAndWait;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        return 2;
    }
    const std::string mode = argv[1];
    XPC::setServiceDirectory(argv[2]);
    const std::string name = argv[3];

    if (mode == "serve") {
        serveOn(XPC::Connection::createMachService(name, true));
        runForever();
    }
    if (mode == "advertise") {
        auto listener = XPC::Connection::createAnonymousListener();
        serveOn(listener);
        auto broker = XPC::Connection::createMachService(name);
        broker->setEventHandler([](const XPC::Object&) {});
        broker->activate();
        XPC::Object request = XPC::Object::dictionary();
        request.set("Do", XPC::Object::string("store"));
        request.set("Endpoint", listener->createEndpoint());
        if (callAndWait(broker, request).type() != XPC::Type::dictionary) {
            return 1;
        }
        broker->cancel();
        runForever();
    }
    if (mode == "service") {
        XPC::main([](const std::shared_ptr<XPC::Connection>& peer) {
            peer->setEventHandler([](const XPC::Object& message) {
                if (message.type() == XPC::Type::dictionary) {
                    answer(message);
                }
            });
            peer->activate();
        });
    }
    if (mode == "serve-few") {
        serveOn(XPC::Connection::createMachService(name, true));
        waitUntilListening(name);
        std::vector<int> open;
        if (DIR* descriptors = opendir("/proc/self/fd")) {
            while (const dirent* entry = readdir(descriptors)) {
                if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(descriptors)) {
                    open.push_back(std::atoi(entry->d_name));
                }
            }
            closedir(descriptors);
        }
        // The lowest limit that leaves exactly three numbers free below it.
        int limit = 0;
        for (int free = 0; free < 3; ++limit) {
            free += std::find(open.begin(), open.end(), limit) == open.end() ? 1 : 0;
        }
        const rlimit few{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) {
            return 1;
        }
        runForever();
    }
    if (mode == "idle") {
        runForever();
    }
    if (mode == "speak") {
        const int fd = std::atoi(name.c_str());
        XPC::Object request = XPC::Object::dictionary();
        request.set("Do", XPC::Object::string("echo"));
        const auto encoded = XPC::Wire::encode(request, 1, 0, true);
        if (!encoded || send(fd, encoded->bytes.data(), encoded->bytes.size(), MSG_NOSIGNAL) < 0) {
            return 1;
        }
        std::printf("sent\n");
        std::fflush(stdout);
        const timeval timeout{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char answer[4096];
        std::printf("%s\n", recv(fd, answer, sizeof answer, 0) > 0 ? "reply" : "error");
        runForever();
    }
    if (mode == "client") {
        if (argc == 5) {
            const int file = open(argv[4], O_RDONLY | O_CLOEXEC);
            if (file < 0 || mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, 0) == MAP_FAILED) {
                return 1;
            }
            close(file);
        }
        auto connection = XPC::Connection::createMachService(name);
        connection->setEventHandler([](const XPC::Object&) {});
        connection->activate();
        XPC::Object request = XPC::Object::dictionary();
        request.set("Do", XPC::Object::string("echo"));
        const XPC::Object reply = callAndWait(connection, request);
        std::printf("%s\n", reply.type() == XPC::Type::dictionary ? "reply" : "error");
        std::fflush(stdout);
        connection->cancel();
        return 0;
    }
    return 2;
}
