/*
 * Runs a server over a temporary directory on a second thread and drives it from the test thread
 * with blocking FUSE calls. The shorthands build their records and go through call, which blocks
 * on send, and send turns a reply or a POSIX error into an Outcome; forget takes the separate path
 * through post. The serving thread shares end_ with the test thread, so end_ may be read only
 * after serving_ is joined. Closing the channel has to come before that join, both in finish and
 * in the destructor.
 */
#include "ServedDirectory.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FSModule/Channel/Channel/SocketTransportMedium.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Foundation/POSIXError.h"
#include "tests/support/QuiescentExit.h"

namespace Serve::Testing {

using namespace ZKChannel;

namespace {

ZKChannel::Data dataOf(const void* bytes, std::size_t count) {
    return ZKChannel::Data(std::span<const std::byte>(static_cast<const std::byte*>(bytes), count));
}

}  // namespace

// The terminator is part of the length sent: a name of 3 characters makes a part of 4 bytes.
Request::Part name(const std::string& text) {
    DiscontiguousData data;
    data.append(dataOf(text.data(), text.size()));
    data.append(dataOf("", 1));
    return Request::Part::unmanaged(std::move(data));
}

Request::Part bytes(const Bytes& data) { return Request::Part::unmanaged(dataOf(data.data(), data.size())); }

Request::Part bytes(const std::string& text) { return Request::Part::unmanaged(dataOf(text.data(), text.size())); }

ServedDirectory::ServedDirectory(bool initialize, Server::Settings settings) {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string, and base_ is
    // taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vornex-serve-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no temporary directory");
    }
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    std::filesystem::create_directory(root_);
    std::filesystem::create_directory(outside_);
    writeFile(outside_ / "secret", "outside");

    int error = 0;
    fileSystem_ = FileSystem::open(root_.string(), error);
    if (!fileSystem_) {
        throw Foundation::POSIXError(error);
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw Foundation::POSIXError(errno);
    }
    // The server must exist before the thread starts, since the thread uses server_ at once. Each
    // end of the pair gets one owner: ends[1] goes to the UniqueFd inside the thread, ends[0] to
    // the channel's medium.
    server_ = std::make_unique<Server>(*fileSystem_, settings);
    serving_ = std::thread([this, end = ends[1]] { end_ = server_->serve(UniqueFd(end)); });
    channel_ = std::make_shared<Channel>(std::make_unique<SocketTransportMedium>(ends[0]));
    Concurrency::runBlocking([this]() -> Concurrency::Task<void> { co_await channel_->open(); });
    if (initialize) {
        // The fields are major 7, minor 19, a readahead limit of 1 << 24 = 16777216 bytes, and the
        // flags. Serving is already running here, which matters because call blocks until the
        // reply comes.
        fuse_init_in init{7, 19, 1 << 24, 0x67800000};
        const auto reply = call(FUSE_INIT, 0, {record(init)});
        EXPECT_EQ(reply.error, 0);
    }
}

// After finish, closed_ is set and the channel is not closed twice. An exception from close is
// swallowed, because one leaving a destructor would end the whole test program.
ServedDirectory::~ServedDirectory() {
    if (!closed_) {
        try {
            Concurrency::runBlocking([this]() -> Concurrency::Task<void> { co_await channel_->close(); });
        } catch (...) {
        }
    }
    // The thread uses server_ and writes end_, so it has to be over before the members are
    // destroyed and before the served directory is deleted.
    serving_.join();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
}

// The parts are taken by value so that they live in the coroutine's frame while it is suspended.
// An Outcome with an error has an empty payload; exceptions other than POSIXError pass on to
// whoever awaits the task.
Concurrency::Task<Outcome> ServedDirectory::send(fuse_opcode opcode, std::uint64_t node, std::vector<Request::Part> parts) {
    const Request request(opcode, node, 0, 0, 0, parts);
    try {
        auto reply = co_await channel_->process(request);
        co_return Outcome{0, reply.data().withUnsafeBytes([](std::span<const std::byte> b) { return Bytes(b.begin(), b.end()); })};
    } catch (const Foundation::POSIXError& error) {
        co_return Outcome{error.code(), {}};
    }
}

Outcome ServedDirectory::call(fuse_opcode opcode, std::uint64_t node, std::vector<Request::Part> parts) {
    // Capturing by reference works because runBlocking does not return before the task is done, so
    // the arguments outlive it.
    return Concurrency::runBlocking(
        [&]() -> Concurrency::Task<Outcome> { co_return co_await send(opcode, node, std::move(parts)); });
}

// Waits for the sending alone. With no Outcome to carry an error, a failure to send reaches the
// caller as an exception.
void ServedDirectory::post(fuse_opcode opcode, std::uint64_t node, std::vector<Request::Part> parts) {
    const Request request(opcode, node, 0, 0, 0, parts);
    Concurrency::runBlocking([&]() -> Concurrency::Task<void> { co_await channel_->send(request); });
}

// A failed expectation does not stop the function: record then adds a second failure and gives a
// zero record, so the caller gets node 0. The other shorthands that read a record behave the same
// way.
std::uint64_t ServedDirectory::lookup(std::uint64_t parent, const std::string& entry) {
    const auto reply = call(FUSE_LOOKUP, parent, {name(entry)});
    EXPECT_EQ(reply.error, 0) << "lookup of " << entry;
    return reply.record<fuse_entry_out>().nodeid;
}

fuse_attr ServedDirectory::attributes(std::uint64_t node) {
    const auto reply = call(FUSE_GETATTR, node, {record(fuse_getattr_in{})});
    EXPECT_EQ(reply.error, 0) << "attributes of " << node;
    return reply.record<fuse_attr_out>().attr;
}

std::uint64_t ServedDirectory::open(std::uint64_t node, std::uint32_t flags) {
    const auto reply = call(FUSE_OPEN, node, {record(fuse_open_in{flags, 0})});
    EXPECT_EQ(reply.error, 0) << "open of " << node;
    return reply.record<fuse_open_out>().fh;
}

std::uint64_t ServedDirectory::openDirectory(std::uint64_t node) {
    const auto reply = call(FUSE_OPENDIR, node, {record(fuse_open_in{})});
    EXPECT_EQ(reply.error, 0) << "opendir of " << node;
    return reply.record<fuse_open_out>().fh;
}

std::pair<std::uint64_t, std::uint64_t> ServedDirectory::create(std::uint64_t parent, const std::string& entry,
                                                                std::uint32_t mode) {
    const auto reply = call(FUSE_CREATE, parent, {record(fuse_create_in{0xA02, mode, 0, 0}), name(entry)});
    EXPECT_EQ(reply.error, 0) << "create of " << entry;
    // The reply holds two records back to back: the entry at offset 0 and the open record right
    // behind it, at sizeof(fuse_entry_out).
    return {reply.record<fuse_entry_out>().nodeid, reply.record<fuse_open_out>(sizeof(fuse_entry_out)).fh};
}

std::uint64_t ServedDirectory::makeDirectory(std::uint64_t parent, const std::string& entry, std::uint32_t mode) {
    const auto reply = call(FUSE_MKDIR, parent, {record(fuse_mkdir_in{mode, 0}), name(entry)});
    EXPECT_EQ(reply.error, 0) << "mkdir of " << entry;
    return reply.record<fuse_entry_out>().nodeid;
}

// The node is sent as 0 and the handle alone names the file. The result is the count the server
// reports, not data.size(), so a test can notice a short write.
std::uint32_t ServedDirectory::write(std::uint64_t handle, std::uint64_t offset, const Bytes& data) {
    fuse_write_in in{};
    in.fh = handle;
    in.offset = offset;
    in.size = static_cast<std::uint32_t>(data.size());
    const auto reply = call(FUSE_WRITE, 0, {record(in), bytes(data)});
    EXPECT_EQ(reply.error, 0) << "write";
    return reply.record<fuse_write_out>().size;
}

Bytes ServedDirectory::read(std::uint64_t handle, std::uint64_t offset, std::uint32_t size) {
    fuse_read_in in{};
    in.fh = handle;
    in.offset = offset;
    in.size = size;
    const auto reply = call(FUSE_READ, 0, {record(in)});
    EXPECT_EQ(reply.error, 0) << "read";
    return reply.payload;
}

void ServedDirectory::forget(std::uint64_t node, std::uint64_t count) {
    post(FUSE_FORGET, node, {record(fuse_forget_in{count})});
}

Server::End ServedDirectory::finish() {
    const auto reply = call(FUSE_DESTROY, 1);
    EXPECT_EQ(reply.error, 0);
    Concurrency::runBlocking([this]() -> Concurrency::Task<void> { co_await channel_->close(); });
    // Keeps the destructor from closing the channel again.
    closed_ = true;
    // The join makes the thread's write to end_ visible here, so end_ is read after it.
    serving_.join();
    // Joining a thread that was already joined throws, so a thread that does nothing takes its
    // place for the destructor to join.
    serving_ = std::thread([] {});
    return end_;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    // An existing file is replaced. The temporary stream closes at the end of this statement, so
    // the contents are written out before the function returns.
    std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace Serve::Testing
