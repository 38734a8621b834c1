// The connection: pipelined requests served side by side, a large directory
// listed across many requests, and requests that cannot be framed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "Platform/Concurrency/TaskHandle.h"
#include "ServedDirectory.h"
#include "tests/support/Eventually.h"

namespace Serve::Testing {
namespace {

using namespace ZKChannel;

TEST(ServeConnection, PipelinedRequestsAreAllAnswered) {
    ServedDirectory served;
    constexpr int kFiles = 16;
    constexpr int kRounds = 20;
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < kFiles; ++i) {
        handles.push_back(served.create(1, "file" + std::to_string(i)).second);
    }
    // Every task writes its own bytes, then reads them back and looks names
    // up, all at once on one connection.
    const auto failures = Concurrency::runBlocking([&]() -> Concurrency::Task<int> {
        std::vector<Concurrency::TaskHandle<int>> tasks;
        for (int i = 0; i < kFiles; ++i) {
            tasks.push_back(Concurrency::spawn([&, i]() -> Concurrency::Task<int> {
                int failed = 0;
                for (int round = 0; round < kRounds; ++round) {
                    const std::string text = "file " + std::to_string(i) + " round " + std::to_string(round);
                    fuse_write_in in{};
                    in.fh = handles[i];
                    in.offset = static_cast<std::uint64_t>(round) * 64;
                    in.size = static_cast<std::uint32_t>(text.size());
                    auto wrote = co_await served.send(FUSE_WRITE, 0, {record(in), bytes(text)});
                    fuse_read_in read{};
                    read.fh = handles[i];
                    read.offset = in.offset;
                    read.size = in.size;
                    auto back = co_await served.send(FUSE_READ, 0, {record(read)});
                    auto found = co_await served.send(FUSE_LOOKUP, 1, {name("file" + std::to_string(i))});
                    failed += wrote.error != 0 || back.text() != text || found.error != 0;
                }
                co_return failed;
            }));
        }
        int failed = 0;
        for (auto& task : tasks) {
            failed += co_await task.value();
        }
        co_return failed;
    });
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < kFiles; ++i) {
        // Each lookup counted a reference, besides the creation's.
        EXPECT_EQ(served.fileSystem().nodes().references(served.lookup(1, "file" + std::to_string(i))), kRounds + 2u);
    }
}

struct Listed {
    std::uint64_t ino;
    std::uint64_t off;
    std::uint32_t type;
};

/// Lists a whole directory the way the module does: from each last entry's
/// offset until an empty reply.
std::map<std::string, Listed> listAll(ServedDirectory& served, std::uint64_t directory, int& requests) {
    const auto handle = served.openDirectory(directory);
    std::map<std::string, Listed> entries;
    std::uint64_t cursor = 0;
    for (requests = 0;; ++requests) {
        fuse_read_in in{};
        in.fh = handle;
        in.offset = cursor;
        in.size = 10240;
        const auto reply = served.call(FUSE_READDIR, directory, {record(in)});
        EXPECT_EQ(reply.error, 0);
        if (reply.payload.empty() || reply.error != 0) {
            break;
        }
        std::size_t at = 0;
        while (at + sizeof(fuse_dirent) <= reply.payload.size()) {
            fuse_dirent head;
            std::memcpy(&head, reply.payload.data() + at, sizeof head);
            const std::string entry(reinterpret_cast<const char*>(reply.payload.data()) + at + sizeof head, head.namelen);
            EXPECT_TRUE(entries.emplace(entry, Listed{head.ino, head.off, head.type}).second) << "twice: " << entry;
            cursor = head.off;
            at += fuse_dirent::entrySize(head.namelen);
        }
        EXPECT_EQ(at, reply.payload.size());
    }
    EXPECT_EQ(served.call(FUSE_RELEASEDIR, directory, {record(fuse_release_in{handle, 0, 0, 0})}).error, 0);
    return entries;
}

TEST(ServeConnection, ALargeDirectoryIsListedCompletely) {
    ServedDirectory served;
    constexpr int kEntries = 5000;
    for (int i = 0; i < kEntries; ++i) {
        writeFile(served.root() / ("entry-" + std::to_string(i)), "");
    }
    ASSERT_EQ(::mkdir((served.root() / "sub").c_str(), 0755), 0);
    const auto known = served.lookup(1, "entry-42");

    int requests = 0;
    const auto entries = listAll(served, 1, requests);
    EXPECT_GT(requests, 10);
    ASSERT_EQ(entries.size(), kEntries + 3u);  // and ".", "..", "sub"
    for (int i = 0; i < kEntries; ++i) {
        const auto found = entries.find("entry-" + std::to_string(i));
        ASSERT_NE(found, entries.end()) << i;
        EXPECT_EQ(found->second.type, 8u);  // regular file
    }
    EXPECT_EQ(entries.at("entry-42").ino, known);  // a node the peer holds
    EXPECT_EQ(entries.at("entry-43").ino, 0xFFFFFFFFu);  // to be looked up
    EXPECT_EQ(entries.at("sub").type, 4u);
    EXPECT_EQ(entries.at(".").ino, 1u);
    // Offsets are distinct and a listing may start again from any of them.
    std::set<std::uint64_t> offsets;
    for (const auto& [entry, listed] : entries) {
        offsets.insert(listed.off);
    }
    EXPECT_EQ(offsets.size(), entries.size());

    const auto handle = served.openDirectory(1);
    fuse_read_in in{};
    in.fh = handle;
    in.offset = entries.at("entry-4000").off;
    in.size = 10240;
    const auto later = served.call(FUSE_READDIR, 1, {record(in)});
    fuse_dirent head;
    std::memcpy(&head, later.payload.data(), sizeof head);
    EXPECT_EQ(head.off, in.offset + 1);
    in.size = 10;  // no entry fits
    in.offset = 0;
    EXPECT_EQ(served.call(FUSE_READDIR, 1, {record(in)}).error, EINVAL);
}

TEST(ServeConnection, AListingWithLookupsCountsAReferenceForEachEntryButTheDots) {
    ServedDirectory served(false);
    const auto granted = served.call(FUSE_INIT, 0, {record(fuse_init_in{7, 19, 1 << 24, 0x67802000})});
    ASSERT_EQ(granted.error, 0);
    EXPECT_EQ(granted.record<fuse_init_out>().flags, 0x40002000u) << "listings with lookups are served";
    writeFile(served.root() / "file", "xyz");
    ASSERT_EQ(::mkdir((served.root() / "sub").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("file", (served.root() / "link").c_str()), 0);
    const auto known = served.lookup(1, "file");

    // Room for about one entry per request: entries that do not fit are
    // neither returned nor counted.
    const auto handle = served.openDirectory(1);
    std::map<std::string, fuse_direntplus> listed;
    std::uint64_t cursor = 0;
    for (int requests = 0; requests < 20; ++requests) {
        fuse_read_in in{};
        in.fh = handle;
        in.offset = cursor;
        in.size = 200;
        const auto reply = served.call(FUSE_READDIRPLUS, 1, {record(in)});
        ASSERT_EQ(reply.error, 0);
        if (reply.payload.empty()) {
            break;
        }
        std::size_t at = 0;
        while (at + sizeof(fuse_direntplus) <= reply.payload.size()) {
            fuse_direntplus entry;
            std::memcpy(&entry, reply.payload.data() + at, sizeof entry);
            const std::string name(reinterpret_cast<const char*>(reply.payload.data()) + at + sizeof entry,
                                   entry.dirent.namelen);
            EXPECT_TRUE(listed.emplace(name, entry).second) << "twice: " << name;
            cursor = entry.dirent.off;
            at += fuse_direntplus::entrySize(entry.dirent.namelen);
        }
        EXPECT_EQ(at, reply.payload.size());
    }
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed.at(".").entry_out.nodeid, 0u);
    EXPECT_EQ(listed.at("..").entry_out.nodeid, 0u);
    for (const char* name : {"file", "sub", "link"}) {
        SCOPED_TRACE(name);
        const auto& entry = listed.at(name);
        // What a lookup gives, and one reference more.
        ASSERT_NE(entry.entry_out.nodeid, 0u);
        EXPECT_EQ(entry.dirent.ino, entry.entry_out.nodeid);
        EXPECT_EQ(entry.entry_out.attr.ino, entry.entry_out.nodeid);
        EXPECT_EQ(entry.entry_out.attr.mode >> 12, entry.dirent.type);
        EXPECT_EQ(served.lookup(1, name), entry.entry_out.nodeid);
        EXPECT_EQ(served.fileSystem().nodes().references(entry.entry_out.nodeid), std::string(name) == "file" ? 3u : 2u);
    }
    EXPECT_EQ(listed.at("file").entry_out.nodeid, known);
    EXPECT_EQ(listed.at("file").entry_out.attr.size, 3u);
    EXPECT_EQ(listed.at("sub").entry_out.attr.mode, 040750u);
    EXPECT_EQ(served.fileSystem().nodes().count(), 4u) << "the root and the three entries";
    EXPECT_EQ(served.call(FUSE_RELEASEDIR, 1, {record(fuse_release_in{handle, 0, 0, 0})}).error, 0);

    // Not asked for at FUSE_INIT: not served.
    ServedDirectory plain;
    fuse_read_in in{};
    in.fh = plain.openDirectory(1);
    in.size = 4096;
    EXPECT_EQ(plain.call(FUSE_READDIRPLUS, 1, {record(in)}).error, ENOSYS);
}

/// A raw peer: the serving core on one end of a socket pair, bytes written
/// by the test on the other.
struct RawPeer {
    std::unique_ptr<FileSystem> fileSystem;
    std::unique_ptr<Server> server;
    std::thread serving;
    Server::End end = Server::End::endOfStream;
    int socket = -1;
    std::filesystem::path root;

    RawPeer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornex-raw-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        int error;
        fileSystem = FileSystem::open(root.string(), error);
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        socket = ends[0];
        server = std::make_unique<Server>(*fileSystem);
        serving = std::thread([this, peer = ends[1]] { end = server->serve(UniqueFd(peer)); });
    }
    ~RawPeer() {
        ::close(socket);
        if (serving.joinable()) {
            serving.join();
        }
        std::filesystem::remove_all(root);
    }
    void send(const void* data, std::size_t count) const {
        ASSERT_EQ(::send(socket, data, count, MSG_NOSIGNAL), static_cast<ssize_t>(count));
    }
    /// A request header on the root, as bytes.
    static std::vector<std::byte> header(std::uint32_t length, std::uint32_t opcode, std::uint64_t unique) {
        fuse_in_header value{};
        value.len = length;
        value.opcode = opcode;
        value.unique = unique;
        value.nodeid = 1;
        std::vector<std::byte> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    }
    void sendHeader(std::uint32_t length, std::uint32_t opcode, std::uint64_t unique) const {
        const auto bytes = header(length, opcode, unique);
        send(bytes.data(), bytes.size());
    }
    /// FUSE_INIT (id 1), answered; false when no answer came.
    bool initialize() const {
        fuse_init_in init{7, 19, 0, 0};
        sendHeader(sizeof(fuse_in_header) + sizeof init, FUSE_INIT.rawValue, 1);
        send(&init, sizeof init);
        fuse_out_header out;
        std::vector<std::byte> body;
        return receive(out, body) && out.error == 0;
    }
    /// Waits for the server to end (the test's deadline is CTest's).
    Server::End ended() {
        serving.join();
        return end;
    }
    /// The next reply header; false at end of stream.
    bool receive(fuse_out_header& header, std::vector<std::byte>& body) const {
        if (::recv(socket, &header, sizeof header, MSG_WAITALL) != sizeof header) {
            return false;
        }
        body.resize(header.len - sizeof header);
        return body.empty() || ::recv(socket, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
    }
};

TEST(ServeConnection, RequestsThatCannotBeFramedEndTheConnection) {
    const struct {
        const char* what;
        std::uint32_t length;
    } cases[] = {{"shorter than its header", 39}, {"longer than any request", (1u << 20) + 4097}, {"of 4 GiB", 0xFFFFFFFF}};
    for (const auto& [what, length] : cases) {
        SCOPED_TRACE(what);
        RawPeer peer;
        peer.sendHeader(length, FUSE_STATFS.rawValue, 2);
        EXPECT_EQ(peer.ended(), Server::End::framing);
        fuse_out_header header;
        std::vector<std::byte> body;
        EXPECT_FALSE(peer.receive(header, body));  // closed without an answer
    }
    RawPeer truncated;
    truncated.sendHeader(100, FUSE_STATFS.rawValue, 2);
    truncated.send("abc", 3);
    ::shutdown(truncated.socket, SHUT_WR);
    EXPECT_EQ(truncated.ended(), Server::End::framing);
}

TEST(ServeConnection, MalformedRequestsAreAnsweredWithErrors) {
    RawPeer peer;
    ASSERT_TRUE(peer.initialize());
    fuse_out_header out;
    std::vector<std::byte> body;

    // Each request too short for its record gets EINVAL.
    const std::uint32_t opcodes[] = {FUSE_SETATTR.rawValue, FUSE_MKNOD.rawValue, FUSE_MKDIR.rawValue,
                                     FUSE_RENAME.rawValue, FUSE_LINK.rawValue, FUSE_OPEN.rawValue,
                                     FUSE_READ.rawValue, FUSE_WRITE.rawValue, FUSE_RELEASE.rawValue,
                                     FUSE_FSYNC.rawValue, FUSE_SETXATTR.rawValue, FUSE_GETXATTR.rawValue,
                                     FUSE_LISTXATTR.rawValue, FUSE_READDIR.rawValue, FUSE_ACCESS.rawValue,
                                     FUSE_CREATE.rawValue, FUSE_LOOKUP.rawValue, FUSE_SETVOLNAME.rawValue};
    std::uint64_t unique = 10;
    for (const auto opcode : opcodes) {
        peer.sendHeader(sizeof(fuse_in_header) + 2, opcode, ++unique);
        peer.send("zz", 2);
        ASSERT_TRUE(peer.receive(out, body)) << opcode;
        EXPECT_EQ(out.unique, unique);
        EXPECT_EQ(out.error, -EINVAL) << opcode;
    }
    // A request without an id gets no answer (it would read as a
    // notification); the next one is still served.
    peer.sendHeader(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 0);
    peer.sendHeader(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 77);
    ASSERT_TRUE(peer.receive(out, body));
    EXPECT_EQ(out.unique, 77u);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(body.size(), sizeof(fuse_statfs_out));
    ::shutdown(peer.socket, SHUT_WR);
    EXPECT_EQ(peer.ended(), Server::End::endOfStream);
}

TEST(ServeConnection, RequestsSplitOrJoinedAnyWayAreFramedAlike) {
    // The server reads what the socket holds at once: requests that arrive
    // together, one cut inside its header, and one larger than a read,
    // followed by more in the same bytes, are each framed where they start.
    RawPeer peer;
    ASSERT_TRUE(peer.initialize());
    const auto header = &RawPeer::header;
    auto append = [](std::vector<std::byte>& to, const std::vector<std::byte>& part) {
        to.insert(to.end(), part.begin(), part.end());
    };
    // 2 and 3 whole, 4 cut inside its header, a lookup of a name longer than
    // a read (5, refused by the file system), then 6 in the lookup's bytes.
    const std::size_t longName = 3 * Server::kInbox;
    std::vector<std::byte> stream;
    append(stream, header(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 2));
    append(stream, header(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 3));
    append(stream, header(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 4));
    const std::size_t cut = stream.size() - sizeof(fuse_in_header) / 2;
    append(stream, header(static_cast<std::uint32_t>(sizeof(fuse_in_header) + longName + 1), FUSE_LOOKUP.rawValue, 5));
    stream.insert(stream.end(), longName, std::byte{'n'});
    stream.push_back(std::byte{0});
    append(stream, header(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 6));

    std::thread writer([&] {
        peer.send(stream.data(), cut);
        peer.send(stream.data() + cut, stream.size() - cut);
    });
    std::map<std::uint64_t, std::int32_t> errors;
    fuse_out_header out;
    std::vector<std::byte> body;
    for (int i = 0; i < 5 && peer.receive(out, body); ++i) {
        errors[out.unique] = out.error;
        if (out.unique != 5) {
            EXPECT_EQ(body.size(), sizeof(fuse_statfs_out)) << out.unique;
        }
    }
    // A server that stopped early has ended the connection, which ends the
    // writer's sends too.
    writer.join();
    const std::map<std::uint64_t, std::int32_t> expected{{2, 0}, {3, 0}, {4, 0}, {5, -ENAMETOOLONG}, {6, 0}};
    EXPECT_EQ(errors, expected);
    ::shutdown(peer.socket, SHUT_WR);
    EXPECT_EQ(peer.ended(), Server::End::endOfStream);
}

TEST(ServeConnection, APeerThatClosesWithRepliesUnreadHasEndedTheStream) {
    // Closing with bytes unread resets the connection instead of ending the
    // stream: the server reads ECONNRESET, not end of file.
    for (const bool goodbye : {true, false}) {
        SCOPED_TRACE(goodbye ? "after FUSE_DESTROY" : "without FUSE_DESTROY");
        RawPeer peer;
        ASSERT_TRUE(peer.initialize());
        fuse_out_header out;
        std::vector<std::byte> body;
        if (goodbye) {
            peer.sendHeader(sizeof(fuse_in_header), FUSE_DESTROY.rawValue, 2);
            ASSERT_TRUE(peer.receive(out, body));
        }
        peer.sendHeader(sizeof(fuse_in_header), FUSE_STATFS.rawValue, 3);
        pollfd ready{peer.socket, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(VornexTest::patience).count())), 1)
            << "the reply is there, unread";
        ::close(peer.socket);
        peer.socket = -1;
        EXPECT_EQ(peer.ended(), goodbye ? Server::End::destroyed : Server::End::endOfStream);
    }
}

TEST(ServeConnection, StopEndsServing) {
    RawPeer peer;
    peer.server->stop();
    EXPECT_EQ(peer.ended(), Server::End::stopped);
}

}  // namespace
}  // namespace Serve::Testing
