#pragma once
// A host directory served by the serving core on one end of a socket pair,
// and the module's own `Channel` on the other end sending it `Request`s, as
// the module does. Each test gets a fresh directory to serve ("root") and a
// directory beside it ("outside") that nothing served may reach.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Channel/Channel/Channel.h"
#include "FSModule/Channel/Messages/Request.h"
#include "Platform/Concurrency/Task.h"
#include "Support/Serve/FileSystem.h"
#include "Support/Serve/Server.h"

namespace Serve::Testing {

using ZKChannel::fuse_opcode;
using ZKChannel::Request;
using Bytes = std::vector<std::byte>;

/// How a request ended: its reply's payload, or the POSIX error it failed
/// with.
struct Outcome {
    int error = 0;
    Bytes payload;

    /// The record of type T at `offset` in the payload (fails the test and
    /// gives a zero record when too short).
    template <class T>
    T record(std::size_t offset = 0) const;
    std::string text() const { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }
};

/// A name on the wire: its bytes and one zero byte.
Request::Part name(const std::string& text);
/// Bytes sent as they are.
Request::Part bytes(const Bytes& data);
Request::Part bytes(const std::string& text);
/// A record.
template <class T>
Request::Part record(const T& value) {
    return Request::Part::managed<T>([value](T& field) { field = value; });
}

class ServedDirectory {
public:
    /// Serves a new directory; with `initialize`, FUSE_INIT has been answered.
    explicit ServedDirectory(bool initialize = true, Server::Settings settings = {});
    ~ServedDirectory();

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& outside() const { return outside_; }
    FileSystem& fileSystem() { return *fileSystem_; }

    /// Sends a request and waits for its outcome.
    Outcome call(fuse_opcode opcode, std::uint64_t node, std::vector<Request::Part> parts = {});
    /// The same as a task, for requests sent side by side.
    Concurrency::Task<Outcome> send(fuse_opcode opcode, std::uint64_t node, std::vector<Request::Part> parts = {});
    /// A request without a reply (FUSE_FORGET).
    void post(fuse_opcode opcode, std::uint64_t node, std::vector<Request::Part> parts = {});

    // Shorthands that expect success (failing the test otherwise).
    std::uint64_t lookup(std::uint64_t parent, const std::string& entry);
    ZKChannel::fuse_attr attributes(std::uint64_t node);
    std::uint64_t open(std::uint64_t node, std::uint32_t flags);
    std::uint64_t openDirectory(std::uint64_t node);
    /// Creates a regular file `entry` in `parent` open for reading and
    /// writing: (node, handle).
    std::pair<std::uint64_t, std::uint64_t> create(std::uint64_t parent, const std::string& entry, std::uint32_t mode = 0644);
    std::uint64_t makeDirectory(std::uint64_t parent, const std::string& entry, std::uint32_t mode = 0755);
    std::uint32_t write(std::uint64_t handle, std::uint64_t offset, const Bytes& data);
    Bytes read(std::uint64_t handle, std::uint64_t offset, std::uint32_t size);
    void forget(std::uint64_t node, std::uint64_t count);

    /// Sends FUSE_DESTROY, closes the channel and returns how serving ended.
    Server::End finish();

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path outside_;
    std::unique_ptr<FileSystem> fileSystem_;
    std::unique_ptr<Server> server_;
    std::thread serving_;
    Server::End end_ = Server::End::endOfStream;
    std::shared_ptr<ZKChannel::Channel> channel_;
    bool closed_ = false;
};

/// The whole content of a host file.
std::string contentsOf(const std::filesystem::path& path);
/// Writes a host file.
void writeFile(const std::filesystem::path& path, const std::string& contents);

template <class T>
T Outcome::record(std::size_t offset) const {
    T value{};
    if (error != 0 || payload.size() < offset + sizeof(T)) {
        ADD_FAILURE() << "no record of " << sizeof(T) << " bytes at " << offset << " (error " << error << ", "
                      << payload.size() << " bytes)";
        return value;
    }
    std::memcpy(&value, payload.data() + offset, sizeof(T));
    return value;
}

}  // namespace Serve::Testing
