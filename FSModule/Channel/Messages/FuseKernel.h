#pragma once
// The FUSE wire: record layouts, opcodes and setattr validity bits of kernel
// protocol 7.19 in the variant that carries creation times and file flags
// (`fuse_attr`, `fuse_setattr_in`, `fuse_getxattr_in`, `fuse_setxattr_in` and
// `fuse_rename_in` differ from the plain 7.19 records).
//
// These layouts are a contract with the FUSE file-system process at the other
// end of the socket: every size and field offset is checked below. Integers
// are in host byte order at natural alignment; padding, dummy, unused and spare
// fields are written as 0 and ignored when read. Records are moved in and out
// of message bytes with memcpy, never read in place from unaligned memory.
//
// The names are the protocol's published ones. The numbers are the wire's own
// and never the host's constants.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ZKChannel {

// MARK: Codes

/// A request's operation code (`fuse_in_header.opcode`).
struct fuse_opcode {
    std::uint32_t rawValue;
    friend constexpr bool operator==(fuse_opcode, fuse_opcode) = default;
};

/// A notification's code, the `error` field of a message with unique id 0,
/// passed on uninterpreted.
struct fuse_notify_code {
    std::uint32_t rawValue;
    friend constexpr bool operator==(fuse_notify_code, fuse_notify_code) = default;
};

// The opcodes this system sends. No other (7, 19, 25, 31 to 33, 36, 37,
// 39 to 43, 45 to 60) is ever sent.
inline constexpr fuse_opcode FUSE_LOOKUP{1};
inline constexpr fuse_opcode FUSE_FORGET{2};  // no reply
inline constexpr fuse_opcode FUSE_GETATTR{3};
inline constexpr fuse_opcode FUSE_SETATTR{4};
inline constexpr fuse_opcode FUSE_READLINK{5};
inline constexpr fuse_opcode FUSE_SYMLINK{6};
inline constexpr fuse_opcode FUSE_MKNOD{8};
inline constexpr fuse_opcode FUSE_MKDIR{9};
inline constexpr fuse_opcode FUSE_UNLINK{10};
inline constexpr fuse_opcode FUSE_RMDIR{11};
inline constexpr fuse_opcode FUSE_RENAME{12};
inline constexpr fuse_opcode FUSE_LINK{13};
inline constexpr fuse_opcode FUSE_OPEN{14};
inline constexpr fuse_opcode FUSE_READ{15};
inline constexpr fuse_opcode FUSE_WRITE{16};
inline constexpr fuse_opcode FUSE_STATFS{17};
inline constexpr fuse_opcode FUSE_RELEASE{18};
inline constexpr fuse_opcode FUSE_FSYNC{20};
inline constexpr fuse_opcode FUSE_SETXATTR{21};
inline constexpr fuse_opcode FUSE_GETXATTR{22};
inline constexpr fuse_opcode FUSE_LISTXATTR{23};
inline constexpr fuse_opcode FUSE_REMOVEXATTR{24};
inline constexpr fuse_opcode FUSE_INIT{26};
inline constexpr fuse_opcode FUSE_OPENDIR{27};
inline constexpr fuse_opcode FUSE_READDIR{28};
inline constexpr fuse_opcode FUSE_RELEASEDIR{29};
inline constexpr fuse_opcode FUSE_FSYNCDIR{30};
inline constexpr fuse_opcode FUSE_ACCESS{34};
inline constexpr fuse_opcode FUSE_CREATE{35};
inline constexpr fuse_opcode FUSE_DESTROY{38};
inline constexpr fuse_opcode FUSE_READDIRPLUS{44};  // sent only when FUSE_INIT granted it
inline constexpr fuse_opcode FUSE_SETVOLNAME{61};  // this variant's volume rename

// Bits of `fuse_setattr_in.valid`: each says which fields carry a value.
inline constexpr std::uint32_t FATTR_MODE = 0x00000001;      // mode
inline constexpr std::uint32_t FATTR_UID = 0x00000002;       // uid
inline constexpr std::uint32_t FATTR_GID = 0x00000004;       // gid
inline constexpr std::uint32_t FATTR_SIZE = 0x00000008;      // size
inline constexpr std::uint32_t FATTR_ATIME = 0x00000010;     // atime, atimensec
inline constexpr std::uint32_t FATTR_MTIME = 0x00000020;     // mtime, mtimensec
inline constexpr std::uint32_t FATTR_FH = 0x00000040;        // fh (an open file handle)
inline constexpr std::uint32_t FATTR_CRTIME = 0x10000000;    // crtime, crtimensec
inline constexpr std::uint32_t FATTR_CHGTIME = 0x20000000;   // chgtime, chgtimensec
inline constexpr std::uint32_t FATTR_BKUPTIME = 0x40000000;  // bkuptime, bkuptimensec
inline constexpr std::uint32_t FATTR_FLAGS = 0x80000000;     // flags

// MARK: Headers

struct fuse_in_header {
    std::uint32_t len;  // bytes of the whole request, header included
    std::uint32_t opcode;
    std::uint64_t unique;  // request id, never 0
    std::uint64_t nodeid;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t pid;
    std::uint32_t padding;
};

struct fuse_out_header {
    std::uint32_t len;  // bytes of the whole message, header included
    std::int32_t error;  // 0 or a negated POSIX error; a notification's code
    std::uint64_t unique;  // the request's id; 0 marks a notification
};

// MARK: Attributes

struct fuse_attr {
    std::uint64_t ino;
    std::uint64_t size;
    std::uint64_t blocks;
    std::int64_t atime;
    std::int64_t mtime;
    std::int64_t ctime;
    std::int64_t crtime;
    std::int32_t atimensec;
    std::int32_t mtimensec;
    std::int32_t ctimensec;
    std::int32_t crtimensec;
    std::uint32_t mode;
    std::uint32_t nlink;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t rdev;
    std::uint32_t flags;
    std::uint32_t blksize;
    std::uint32_t padding;
};

struct fuse_attr_out {
    std::uint64_t attr_valid;
    std::uint32_t attr_valid_nsec;
    std::uint32_t dummy;
    fuse_attr attr;
};

struct fuse_entry_out {
    std::uint64_t nodeid;
    std::uint64_t generation;
    std::uint64_t entry_valid;
    std::uint64_t attr_valid;
    std::uint32_t entry_valid_nsec;
    std::uint32_t attr_valid_nsec;
    fuse_attr attr;
};

struct fuse_getattr_in {
    std::uint32_t getattr_flags;
    std::uint32_t dummy;
    std::uint64_t fh;
};

struct fuse_setattr_in {
    std::uint32_t valid;  // FATTR_* bits
    std::uint32_t padding;
    std::uint64_t fh;
    std::uint64_t size;
    std::uint64_t lock_owner;
    std::int64_t atime;
    std::int64_t mtime;
    std::uint64_t unused2;
    std::int32_t atimensec;
    std::int32_t mtimensec;
    std::uint32_t unused3;
    std::uint32_t mode;
    std::uint32_t unused4;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t unused5;
    std::int64_t bkuptime;
    std::int64_t chgtime;
    std::int64_t crtime;
    std::int32_t bkuptimensec;
    std::int32_t chgtimensec;
    std::int32_t crtimensec;
    std::uint32_t flags;
};

// MARK: Initialisation, volume and file handles

struct fuse_init_in {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
};

struct fuse_init_out {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
    std::uint16_t max_background;
    std::uint16_t congestion_threshold;
    std::uint32_t max_write;
};

struct fuse_kstatfs {
    std::uint64_t blocks;
    std::uint64_t bfree;
    std::uint64_t bavail;
    std::uint64_t files;
    std::uint64_t ffree;
    std::uint32_t bsize;
    std::uint32_t namelen;
    std::uint32_t frsize;
    std::uint32_t padding;
    std::uint32_t spare[6];
};

struct fuse_statfs_out {
    fuse_kstatfs st;
};

struct fuse_open_in {
    std::uint32_t flags;
    std::uint32_t unused;
};

struct fuse_open_out {
    std::uint64_t fh;
    std::uint32_t open_flags;
    std::uint32_t padding;
};

struct fuse_release_in {
    std::uint64_t fh;
    std::uint32_t flags;
    std::uint32_t release_flags;
    std::uint64_t lock_owner;
};

struct fuse_fsync_in {
    std::uint64_t fh;
    std::uint32_t fsync_flags;
    std::uint32_t padding;
};

struct fuse_forget_in {
    std::uint64_t nlookup;
};

// MARK: Data, directories and names

/// Also the request record of a directory read.
struct fuse_read_in {
    std::uint64_t fh;
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t read_flags;
    std::uint64_t lock_owner;
    std::uint32_t flags;
    std::uint32_t padding;
};

struct fuse_write_in {
    std::uint64_t fh;
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t write_flags;
    std::uint64_t lock_owner;
    std::uint32_t flags;
    std::uint32_t padding;
};

struct fuse_write_out {
    std::uint32_t size;
    std::uint32_t padding;
};

/// The 24-byte head of a directory entry. On the wire it is followed by
/// `namelen` name bytes (no NUL) and zero bytes up to the next multiple of 8
/// counted from the start of the entry.
struct fuse_dirent {
    std::uint64_t ino;
    std::uint64_t off;
    std::uint32_t namelen;
    std::uint32_t type;

    /// Bytes a whole entry with a name of `namelen` bytes occupies.
    static constexpr std::size_t entrySize(std::uint32_t namelen) noexcept {
        return (sizeof(fuse_dirent) + namelen + 7) & ~std::size_t{7};
    }

    /// Zero bytes that follow a name of `namelen` bytes.
    static constexpr std::size_t paddingSize(std::uint32_t namelen) noexcept {
        return entrySize(namelen) - (sizeof(fuse_dirent) + namelen);
    }
};

/// One entry of a FUSE_READDIRPLUS reply: the entry reply a lookup of its
/// name would give, then the directory entry (head, name, padding to a
/// multiple of 8 counted from the start of the record). An entry other than
/// "." and ".." whose `entry_out.nodeid` is not 0 counts as one lookup of
/// that node; a `nodeid` of 0 hands out no node and carries no attributes.
struct fuse_direntplus {
    fuse_entry_out entry_out;
    fuse_dirent dirent;

    /// Bytes a whole record with a name of `namelen` bytes occupies.
    static constexpr std::size_t entrySize(std::uint32_t namelen) noexcept {
        return sizeof(fuse_entry_out) + fuse_dirent::entrySize(namelen);
    }
};

/// FUSE_INIT flag: FUSE_READDIRPLUS is served.
inline constexpr std::uint32_t FUSE_DO_READDIRPLUS = 1u << 13;

struct fuse_access_in {
    std::uint32_t mask;
    std::uint32_t padding;
};

struct fuse_mkdir_in {
    std::uint32_t mode;
    std::uint32_t umask;
};

struct fuse_mknod_in {
    std::uint32_t mode;
    std::uint32_t rdev;
    std::uint32_t umask;
    std::uint32_t padding;
};

struct fuse_create_in {
    std::uint32_t flags;
    std::uint32_t mode;
    std::uint32_t umask;
    std::uint32_t padding;
};

struct fuse_link_in {
    std::uint64_t oldnodeid;
};

struct fuse_rename_in {
    std::uint64_t newdir;
    std::uint32_t flags;
    std::uint32_t padding;
};

/// Also the request record of an attribute-name listing.
struct fuse_getxattr_in {
    std::uint32_t size;
    std::uint32_t padding;
    std::uint32_t position;
    std::uint32_t padding2;
};

struct fuse_getxattr_out {
    std::uint32_t size;
    std::uint32_t padding;
};

struct fuse_setxattr_in {
    std::uint32_t size;
    std::uint32_t flags;
    std::uint32_t position;
    std::uint32_t padding;
};

// MARK: Layout checks

#define ZK_FUSE_RECORD(record, bytes)                                                          \
    static_assert(sizeof(record) == (bytes), #record " has the wrong size");                 \
    static_assert(std::is_standard_layout_v<record> && std::is_trivially_copyable_v<record>, \
                  #record " must be a plain record")
#define ZK_FUSE_FIELD(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "." #field " is at the wrong offset")

ZK_FUSE_RECORD(fuse_in_header, 40);
ZK_FUSE_FIELD(fuse_in_header, len, 0);
ZK_FUSE_FIELD(fuse_in_header, opcode, 4);
ZK_FUSE_FIELD(fuse_in_header, unique, 8);
ZK_FUSE_FIELD(fuse_in_header, nodeid, 16);
ZK_FUSE_FIELD(fuse_in_header, uid, 24);
ZK_FUSE_FIELD(fuse_in_header, gid, 28);
ZK_FUSE_FIELD(fuse_in_header, pid, 32);
ZK_FUSE_FIELD(fuse_in_header, padding, 36);

ZK_FUSE_RECORD(fuse_out_header, 16);
ZK_FUSE_FIELD(fuse_out_header, len, 0);
ZK_FUSE_FIELD(fuse_out_header, error, 4);
ZK_FUSE_FIELD(fuse_out_header, unique, 8);

ZK_FUSE_RECORD(fuse_attr, 104);
ZK_FUSE_FIELD(fuse_attr, ino, 0);
ZK_FUSE_FIELD(fuse_attr, size, 8);
ZK_FUSE_FIELD(fuse_attr, blocks, 16);
ZK_FUSE_FIELD(fuse_attr, atime, 24);
ZK_FUSE_FIELD(fuse_attr, mtime, 32);
ZK_FUSE_FIELD(fuse_attr, ctime, 40);
ZK_FUSE_FIELD(fuse_attr, crtime, 48);
ZK_FUSE_FIELD(fuse_attr, atimensec, 56);
ZK_FUSE_FIELD(fuse_attr, mtimensec, 60);
ZK_FUSE_FIELD(fuse_attr, ctimensec, 64);
ZK_FUSE_FIELD(fuse_attr, crtimensec, 68);
ZK_FUSE_FIELD(fuse_attr, mode, 72);
ZK_FUSE_FIELD(fuse_attr, nlink, 76);
ZK_FUSE_FIELD(fuse_attr, uid, 80);
ZK_FUSE_FIELD(fuse_attr, gid, 84);
ZK_FUSE_FIELD(fuse_attr, rdev, 88);
ZK_FUSE_FIELD(fuse_attr, flags, 92);
ZK_FUSE_FIELD(fuse_attr, blksize, 96);
ZK_FUSE_FIELD(fuse_attr, padding, 100);

ZK_FUSE_RECORD(fuse_attr_out, 120);
ZK_FUSE_FIELD(fuse_attr_out, attr_valid, 0);
ZK_FUSE_FIELD(fuse_attr_out, attr_valid_nsec, 8);
ZK_FUSE_FIELD(fuse_attr_out, dummy, 12);
ZK_FUSE_FIELD(fuse_attr_out, attr, 16);

ZK_FUSE_RECORD(fuse_entry_out, 144);
ZK_FUSE_FIELD(fuse_entry_out, nodeid, 0);
ZK_FUSE_FIELD(fuse_entry_out, generation, 8);
ZK_FUSE_FIELD(fuse_entry_out, entry_valid, 16);
ZK_FUSE_FIELD(fuse_entry_out, attr_valid, 24);
ZK_FUSE_FIELD(fuse_entry_out, entry_valid_nsec, 32);
ZK_FUSE_FIELD(fuse_entry_out, attr_valid_nsec, 36);
ZK_FUSE_FIELD(fuse_entry_out, attr, 40);

ZK_FUSE_RECORD(fuse_getattr_in, 16);
ZK_FUSE_FIELD(fuse_getattr_in, getattr_flags, 0);
ZK_FUSE_FIELD(fuse_getattr_in, dummy, 4);
ZK_FUSE_FIELD(fuse_getattr_in, fh, 8);

ZK_FUSE_RECORD(fuse_setattr_in, 128);
ZK_FUSE_FIELD(fuse_setattr_in, valid, 0);
ZK_FUSE_FIELD(fuse_setattr_in, padding, 4);
ZK_FUSE_FIELD(fuse_setattr_in, fh, 8);
ZK_FUSE_FIELD(fuse_setattr_in, size, 16);
ZK_FUSE_FIELD(fuse_setattr_in, lock_owner, 24);
ZK_FUSE_FIELD(fuse_setattr_in, atime, 32);
ZK_FUSE_FIELD(fuse_setattr_in, mtime, 40);
ZK_FUSE_FIELD(fuse_setattr_in, unused2, 48);
ZK_FUSE_FIELD(fuse_setattr_in, atimensec, 56);
ZK_FUSE_FIELD(fuse_setattr_in, mtimensec, 60);
ZK_FUSE_FIELD(fuse_setattr_in, unused3, 64);
ZK_FUSE_FIELD(fuse_setattr_in, mode, 68);
ZK_FUSE_FIELD(fuse_setattr_in, unused4, 72);
ZK_FUSE_FIELD(fuse_setattr_in, uid, 76);
ZK_FUSE_FIELD(fuse_setattr_in, gid, 80);
ZK_FUSE_FIELD(fuse_setattr_in, unused5, 84);
ZK_FUSE_FIELD(fuse_setattr_in, bkuptime, 88);
ZK_FUSE_FIELD(fuse_setattr_in, chgtime, 96);
ZK_FUSE_FIELD(fuse_setattr_in, crtime, 104);
ZK_FUSE_FIELD(fuse_setattr_in, bkuptimensec, 112);
ZK_FUSE_FIELD(fuse_setattr_in, chgtimensec, 116);
ZK_FUSE_FIELD(fuse_setattr_in, crtimensec, 120);
ZK_FUSE_FIELD(fuse_setattr_in, flags, 124);

ZK_FUSE_RECORD(fuse_init_in, 16);
ZK_FUSE_FIELD(fuse_init_in, major, 0);
ZK_FUSE_FIELD(fuse_init_in, minor, 4);
ZK_FUSE_FIELD(fuse_init_in, max_readahead, 8);
ZK_FUSE_FIELD(fuse_init_in, flags, 12);

ZK_FUSE_RECORD(fuse_init_out, 24);
ZK_FUSE_FIELD(fuse_init_out, major, 0);
ZK_FUSE_FIELD(fuse_init_out, minor, 4);
ZK_FUSE_FIELD(fuse_init_out, max_readahead, 8);
ZK_FUSE_FIELD(fuse_init_out, flags, 12);
ZK_FUSE_FIELD(fuse_init_out, max_background, 16);
ZK_FUSE_FIELD(fuse_init_out, congestion_threshold, 18);
ZK_FUSE_FIELD(fuse_init_out, max_write, 20);

ZK_FUSE_RECORD(fuse_kstatfs, 80);
ZK_FUSE_FIELD(fuse_kstatfs, blocks, 0);
ZK_FUSE_FIELD(fuse_kstatfs, bfree, 8);
ZK_FUSE_FIELD(fuse_kstatfs, bavail, 16);
ZK_FUSE_FIELD(fuse_kstatfs, files, 24);
ZK_FUSE_FIELD(fuse_kstatfs, ffree, 32);
ZK_FUSE_FIELD(fuse_kstatfs, bsize, 40);
ZK_FUSE_FIELD(fuse_kstatfs, namelen, 44);
ZK_FUSE_FIELD(fuse_kstatfs, frsize, 48);
ZK_FUSE_FIELD(fuse_kstatfs, padding, 52);
ZK_FUSE_FIELD(fuse_kstatfs, spare, 56);

ZK_FUSE_RECORD(fuse_statfs_out, 80);
ZK_FUSE_FIELD(fuse_statfs_out, st, 0);

ZK_FUSE_RECORD(fuse_open_in, 8);
ZK_FUSE_FIELD(fuse_open_in, flags, 0);
ZK_FUSE_FIELD(fuse_open_in, unused, 4);

ZK_FUSE_RECORD(fuse_open_out, 16);
ZK_FUSE_FIELD(fuse_open_out, fh, 0);
ZK_FUSE_FIELD(fuse_open_out, open_flags, 8);
ZK_FUSE_FIELD(fuse_open_out, padding, 12);

ZK_FUSE_RECORD(fuse_release_in, 24);
ZK_FUSE_FIELD(fuse_release_in, fh, 0);
ZK_FUSE_FIELD(fuse_release_in, flags, 8);
ZK_FUSE_FIELD(fuse_release_in, release_flags, 12);
ZK_FUSE_FIELD(fuse_release_in, lock_owner, 16);

ZK_FUSE_RECORD(fuse_fsync_in, 16);
ZK_FUSE_FIELD(fuse_fsync_in, fh, 0);
ZK_FUSE_FIELD(fuse_fsync_in, fsync_flags, 8);
ZK_FUSE_FIELD(fuse_fsync_in, padding, 12);

ZK_FUSE_RECORD(fuse_forget_in, 8);
ZK_FUSE_FIELD(fuse_forget_in, nlookup, 0);

ZK_FUSE_RECORD(fuse_read_in, 40);
ZK_FUSE_FIELD(fuse_read_in, fh, 0);
ZK_FUSE_FIELD(fuse_read_in, offset, 8);
ZK_FUSE_FIELD(fuse_read_in, size, 16);
ZK_FUSE_FIELD(fuse_read_in, read_flags, 20);
ZK_FUSE_FIELD(fuse_read_in, lock_owner, 24);
ZK_FUSE_FIELD(fuse_read_in, flags, 32);
ZK_FUSE_FIELD(fuse_read_in, padding, 36);

ZK_FUSE_RECORD(fuse_write_in, 40);
ZK_FUSE_FIELD(fuse_write_in, fh, 0);
ZK_FUSE_FIELD(fuse_write_in, offset, 8);
ZK_FUSE_FIELD(fuse_write_in, size, 16);
ZK_FUSE_FIELD(fuse_write_in, write_flags, 20);
ZK_FUSE_FIELD(fuse_write_in, lock_owner, 24);
ZK_FUSE_FIELD(fuse_write_in, flags, 32);
ZK_FUSE_FIELD(fuse_write_in, padding, 36);

ZK_FUSE_RECORD(fuse_write_out, 8);
ZK_FUSE_FIELD(fuse_write_out, size, 0);
ZK_FUSE_FIELD(fuse_write_out, padding, 4);

ZK_FUSE_RECORD(fuse_dirent, 24);
ZK_FUSE_FIELD(fuse_dirent, ino, 0);
ZK_FUSE_FIELD(fuse_dirent, off, 8);
ZK_FUSE_FIELD(fuse_dirent, namelen, 16);
ZK_FUSE_FIELD(fuse_dirent, type, 20);

ZK_FUSE_RECORD(fuse_direntplus, 168);
ZK_FUSE_FIELD(fuse_direntplus, entry_out, 0);
ZK_FUSE_FIELD(fuse_direntplus, dirent, 144);

ZK_FUSE_RECORD(fuse_access_in, 8);
ZK_FUSE_FIELD(fuse_access_in, mask, 0);
ZK_FUSE_FIELD(fuse_access_in, padding, 4);

ZK_FUSE_RECORD(fuse_mkdir_in, 8);
ZK_FUSE_FIELD(fuse_mkdir_in, mode, 0);
ZK_FUSE_FIELD(fuse_mkdir_in, umask, 4);

ZK_FUSE_RECORD(fuse_mknod_in, 16);
ZK_FUSE_FIELD(fuse_mknod_in, mode, 0);
ZK_FUSE_FIELD(fuse_mknod_in, rdev, 4);
ZK_FUSE_FIELD(fuse_mknod_in, umask, 8);
ZK_FUSE_FIELD(fuse_mknod_in, padding, 12);

ZK_FUSE_RECORD(fuse_create_in, 16);
ZK_FUSE_FIELD(fuse_create_in, flags, 0);
ZK_FUSE_FIELD(fuse_create_in, mode, 4);
ZK_FUSE_FIELD(fuse_create_in, umask, 8);
ZK_FUSE_FIELD(fuse_create_in, padding, 12);

ZK_FUSE_RECORD(fuse_link_in, 8);
ZK_FUSE_FIELD(fuse_link_in, oldnodeid, 0);

ZK_FUSE_RECORD(fuse_rename_in, 16);
ZK_FUSE_FIELD(fuse_rename_in, newdir, 0);
ZK_FUSE_FIELD(fuse_rename_in, flags, 8);
ZK_FUSE_FIELD(fuse_rename_in, padding, 12);

ZK_FUSE_RECORD(fuse_getxattr_in, 16);
ZK_FUSE_FIELD(fuse_getxattr_in, size, 0);
ZK_FUSE_FIELD(fuse_getxattr_in, padding, 4);
ZK_FUSE_FIELD(fuse_getxattr_in, position, 8);
ZK_FUSE_FIELD(fuse_getxattr_in, padding2, 12);

ZK_FUSE_RECORD(fuse_getxattr_out, 8);
ZK_FUSE_FIELD(fuse_getxattr_out, size, 0);
ZK_FUSE_FIELD(fuse_getxattr_out, padding, 4);

ZK_FUSE_RECORD(fuse_setxattr_in, 16);
ZK_FUSE_FIELD(fuse_setxattr_in, size, 0);
ZK_FUSE_FIELD(fuse_setxattr_in, flags, 4);
ZK_FUSE_FIELD(fuse_setxattr_in, position, 8);
ZK_FUSE_FIELD(fuse_setxattr_in, padding, 12);

#undef ZK_FUSE_FIELD
#undef ZK_FUSE_RECORD

static_assert(fuse_dirent::entrySize(5) == 32 && fuse_dirent::paddingSize(5) == 3);
static_assert(fuse_dirent::entrySize(8) == 32 && fuse_dirent::paddingSize(8) == 0);

}  // namespace ZKChannel
