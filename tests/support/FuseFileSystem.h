#pragma once
// A small in-memory FUSE file system for tests: the answers a FUSE process
// gives to what the module sends while mounting, resolving names and giving
// items back. Hand `handler()` to `FusePeer::serve`, or call `handle` from a
// test's own loop.
//
// It answers FUSE_INIT with the version and flags of its settings (or with a
// reply too short to parse), FUSE_STATFS with its statistics, FUSE_LOOKUP from
// its table of names, FUSE_FORGET by taking back lookup references (no reply),
// FUSE_RELEASE/FUSE_RELEASEDIR and FUSE_DESTROY with success (or, when told,
// an error), FUSE_READDIR with its directories' entries (".", ".." and the
// names added, in name order; an entry's `off` is its position plus 1), and
// FUSE_READDIRPLUS when its flags grant it (the same entries, each but "."
// and ".." with its lookup, counted as a reference),
// FUSE_GETATTR with a node's attributes, the extended-attribute requests from
// its table of attributes (FuseFileSystemXattrs.cpp), FUSE_FSYNC,
// FUSE_FSYNCDIR and FUSE_ACCESS with success, FUSE_OPEN/FUSE_OPENDIR with a
// new handle, FUSE_READ/FUSE_WRITE from and into each node's contents and
// FUSE_SETATTR into its attributes (FuseFileSystemData.cpp), the namespace
// requests (FUSE_CREATE, FUSE_MKNOD, FUSE_MKDIR, FUSE_SYMLINK, FUSE_READLINK,
// FUSE_LINK, FUSE_UNLINK, FUSE_RMDIR, FUSE_RENAME, FUSE_SETVOLNAME) from its
// tables as a file system would (FuseFileSystemNames.cpp), and anything else
// with ENOSYS. A test may script the answer to the next request of an opcode
// instead. Every request it receives is recorded once it has been answered
// (and its effect on the references made), for the test to inspect.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "FusePeer.h"
#include "Mailbox.h"

namespace Vornex::Testing {

class FuseFileSystem {
public:
    struct Settings {
        std::uint32_t major = 7;
        std::uint32_t minor = 19;
        std::uint32_t initFlags = 0;
        /// FUSE_INIT is answered with only the first 8 bytes of its record.
        bool shortInit = false;
        /// FUSE_INIT is not answered: the peer closes its end instead.
        bool closeAtInit = false;
        /// FUSE_DESTROY is answered with EIO.
        bool failDestroy = false;
        /// FUSE_RELEASE and FUSE_RELEASEDIR are answered with EIO.
        bool failRelease = false;
        ZKChannel::fuse_kstatfs statistics = defaultStatistics();
        /// Requests are recorded for `requests()` (benchmarks turn it off).
        bool record = true;
    };

    /// Distinct values in every field, so that a swap shows.
    static ZKChannel::fuse_kstatfs defaultStatistics();

    FuseFileSystem() : FuseFileSystem(Settings()) {}
    explicit FuseFileSystem(Settings settings) : settings_(settings) {}

    /// Puts `name` into directory `parent` (a node id) as node `node` with
    /// `attributes` (their `ino` is set to `node`).
    void add(std::uint64_t parent, const std::string& name, std::uint64_t node, ZKChannel::fuse_attr attributes = {});
    /// Replaces the attributes that later lookups of `node` report.
    void setAttributes(std::uint64_t node, ZKChannel::fuse_attr attributes);
    /// Makes FUSE_LOOKUP of `name` answer with a node id of `node` (any value,
    /// also one no item id exists for).
    void answerLookup(const std::string& name, std::uint64_t node);

    /// Makes FUSE_LOOKUP of `name` answer with exactly `body` (a record too
    /// short, for example).
    void answerLookupWith(const std::string& name, Bytes body);
    /// Replaces the statistics FUSE_STATFS answers with.
    void setStatistics(const ZKChannel::fuse_kstatfs& statistics);

    /// Answers the next `opcode` request (on `node` only, when given) with
    /// exactly `body` and the header's `error` field (0 or a negated errno);
    /// scripts of one opcode are used in the order given. The model answers
    /// every request no script is left for.
    void scriptNext(std::uint32_t opcode, Bytes body, std::int32_t error = 0,
                    std::optional<std::uint64_t> node = std::nullopt);

    // Extended attributes, by node and name.
    void setXattr(std::uint64_t node, const std::string& name, Bytes value);
    std::optional<Bytes> xattr(std::uint64_t node, const std::string& name) const;

    /// One directory entry as FUSE_READDIR lists it: the head, the name and
    /// zero padding to a multiple of 8 bytes.
    static Bytes dirent(std::uint64_t ino, std::uint64_t off, std::uint32_t type, std::string_view name);

    /// Replaces the contents of `node`; its size follows them.
    void setContents(std::uint64_t node, Bytes contents);
    /// The contents of `node`.
    Bytes contents(std::uint64_t node) const;
    /// Handles given out by FUSE_OPEN and FUSE_OPENDIR and not yet released.
    std::size_t openHandles() const;

    /// Lookup references the module holds on `node`: lookups (and creations
    /// and links) answered minus the `nlookup` of forgets received.
    std::int64_t references(std::uint64_t node) const;

    // Names: creating, linking, removing and renaming nodes, symbolic links
    // and the volume's name (FuseFileSystemNames.cpp). New nodes are numbered
    // from `firstNewNode` up; FUSE_CREATE opens a handle as FUSE_OPEN does.
    static constexpr std::uint64_t firstNewNode = 1000;

    /// The node `name` names in directory `parent`, if any.
    std::optional<std::uint64_t> node(std::uint64_t parent, const std::string& name) const;
    /// The attributes of `node`, if it exists.
    std::optional<ZKChannel::fuse_attr> attributes(std::uint64_t node) const;
    /// The name the last FUSE_SETVOLNAME gave the volume (empty before).
    std::string volumeName() const;

    /// Answers one request through `peer`.
    void handle(FusePeer& peer, const FuseRequest& request);
    FusePeer::Handler handler() {
        return [this](FusePeer& peer, const FuseRequest& request) { handle(peer, request); };
    }

    /// Every request received, in order.
    Mailbox<FuseRequest>& requests() { return requests_; }

    /// The name a request carries after `offset` bytes of records, up to its
    /// zero byte.
    static std::string nameIn(const FuseRequest& request, std::size_t offset = 0);

private:
    struct Entry {
        std::uint64_t node;
        ZKChannel::fuse_attr attributes;
    };

    struct Script {
        std::uint32_t opcode;
        std::optional<std::uint64_t> node;
        Bytes body;
        std::int32_t error;
    };

    void answer(FusePeer& peer, const FuseRequest& request);
    /// Answers `request` from the scripts; false when none is for it.
    bool scripted(FusePeer& peer, const FuseRequest& request);
    void lookup(FusePeer& peer, const FuseRequest& request);
    // FuseFileSystemDirectories.cpp
    void readdir(FusePeer& peer, const FuseRequest& request, bool plus);
    void getattr(FusePeer& peer, const FuseRequest& request);
    // FuseFileSystemXattrs.cpp
    void getxattr(FusePeer& peer, const FuseRequest& request);
    void listxattr(FusePeer& peer, const FuseRequest& request);
    void setxattr(FusePeer& peer, const FuseRequest& request);
    void removexattr(FusePeer& peer, const FuseRequest& request);
    /// The size-then-bytes answer to a FUSE_GETXATTR or FUSE_LISTXATTR
    /// asking for `size` bytes of `value`.
    static void replySized(FusePeer& peer, const FuseRequest& request, std::uint32_t size, const Bytes& value);
    // FuseFileSystemData.cpp
    void open(FusePeer& peer, const FuseRequest& request);
    void release(FusePeer& peer, const FuseRequest& request);
    void read(FusePeer& peer, const FuseRequest& request);
    void write(FusePeer& peer, const FuseRequest& request);
    void setattr(FusePeer& peer, const FuseRequest& request);

    // FuseFileSystemNames.cpp
    void make(FusePeer& peer, const FuseRequest& request);
    void readLink(FusePeer& peer, const FuseRequest& request);
    void link(FusePeer& peer, const FuseRequest& request);
    void remove(FusePeer& peer, const FuseRequest& request);
    void rename(FusePeer& peer, const FuseRequest& request);
    void setVolumeName(FusePeer& peer, const FuseRequest& request);
    /// The entry of `node` (its attributes), counted as one more reference.
    /// Under `mutex_`.
    ZKChannel::fuse_entry_out entryOf(std::uint64_t node);

    Settings settings_;  // the statistics change under `mutex_`
    mutable std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> names_;
    std::map<std::uint64_t, ZKChannel::fuse_attr> attributes_;
    std::map<std::string, std::uint64_t> forcedLookups_;
    std::map<std::string, Bytes> rawLookups_;
    std::map<std::uint64_t, std::int64_t> references_;
    std::deque<Script> scripts_;
    std::map<std::uint64_t, std::map<std::string, Bytes>> xattrs_;
    std::map<std::uint64_t, Bytes> contents_;
    std::set<std::uint64_t> handles_;
    std::uint64_t lastHandle_ = 0;
    std::map<std::uint64_t, Bytes> linkTargets_;
    std::uint64_t nextNode_ = firstNewNode;
    std::string volumeName_;
    Mailbox<FuseRequest> requests_;
};

}  // namespace Vornex::Testing
