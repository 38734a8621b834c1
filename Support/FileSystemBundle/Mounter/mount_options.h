#pragma once
// The mount helper's option table, value table and value converters: how the
// "-o" texts become mount(2) flags, FUSE option flags (altflags) and the
// eight option values.

#include "Support/FileSystemBundle/Mounter/mntopts.h"

#include <cstdint>

// FUSE option flags (altflags) that the helper looks at itself.
#define FUSE_MOPT_ALLOW_RECURSION     0x0000000002ULL
#define FUSE_MOPT_AUTO_XATTR          0x0000000008ULL
#define FUSE_MOPT_BLOCKSIZE           0x0000000010ULL
#define FUSE_MOPT_DAEMON_TIMEOUT      0x0000000020ULL
#define FUSE_MOPT_DEFAULT_PERMISSIONS 0x0000000080ULL
#define FUSE_MOPT_DEFER_PERMISSIONS   0x0000000100ULL
#define FUSE_MOPT_FSID                0x0000000800ULL
#define FUSE_MOPT_FSNAME              0x0000001000ULL
#define FUSE_MOPT_FSSUBTYPE           0x0000002000ULL
#define FUSE_MOPT_FSTYPENAME          0x0000004000ULL
#define FUSE_MOPT_IOSIZE              0x0000010000ULL
#define FUSE_MOPT_NEGATIVE_VNCACHE    0x0000100000ULL
#define FUSE_MOPT_NO_ATTRCACHE        0x0001000000ULL
#define FUSE_MOPT_NO_LOCALCACHES      0x0004000000ULL
#define FUSE_MOPT_NO_READAHEAD        0x0008000000ULL
#define FUSE_MOPT_NO_SYNCONCLOSE      0x0010000000ULL
#define FUSE_MOPT_NO_SYNCWRITES       0x0020000000ULL
#define FUSE_MOPT_NO_UBC              0x0040000000ULL
#define FUSE_MOPT_NO_VNCACHE          0x0080000000ULL
#define FUSE_MOPT_VOLNAME             0x0200000000ULL
#define FUSE_MOPT_NATIVE_XATTR        0x1000000000ULL

enum {
    FUSE_FSSUBTYPE_UNKNOWN = 0,
    FUSE_FSSUBTYPE_INVALID = -1,
};

// Turns option text (or null when the option was not given) into `*target`;
// 0 for success or an errno value.
typedef int (*converter_t)(uintptr_t *target, const char *value, uintptr_t fallback);

struct mntval {
    uint64_t mv_mntflag;        // altflags bit of the option that carries the value
    char *mv_value;             // extracted option text (owned), null while not given
    converter_t mv_converter;
    uintptr_t mv_fallback;      // used when the option is absent or unparsable
    uintptr_t *mv_target;       // receives the value
    const char *mv_errstr;      // printed when the converter fails
};

extern const struct mntopt mopts[];
extern struct mntval mvals[];

// The value targets (pointer-sized; the string targets hold `const char *`).
extern uintptr_t blocksize;
extern uintptr_t daemon_timeout;
extern uintptr_t fsid;
extern uintptr_t fsname;
extern uintptr_t iosize;
extern uintptr_t fssubtype;
extern uintptr_t fstypename;
extern uintptr_t volname;

int fuse_to_uint32(uintptr_t *target, const char *value, uintptr_t fallback);
int fuse_to_fsid(uintptr_t *target, const char *value, uintptr_t fallback);
int fuse_to_string(uintptr_t *target, const char *value, uintptr_t fallback);
int fuse_to_fssubtype(uintptr_t *target, const char *value, uintptr_t fallback);

// The subtype for a claimed value (FUSE_FSSUBTYPE_INVALID when none) and the
// daemon path (may be null), from the "FSPersonalities" of the bundle.
int fsbundle_find_fssubtype(const char *bundle_path, const char *daemon_path, int claimed_fssubtype);

// Stores the values of the "-o" argument `options` in `mvals`: for every row
// whose flag is in `altflags` and whose "name=" occurs in `options`.
void fuse_extract_mvals(const char *options, uint64_t altflags);

// Decodes an option value in place: backslash escapes (three octal digits,
// or any character taken literally), ending at the first unescaped ",".
void fuse_unescape_value(char *value);

// Runs every row's converter in table order; the first failure ends the
// program with exit code 64 and the row's error text.
void fuse_process_mvals(void);

// Back to the state before any option was seen (values freed, targets at
// their initial values). The program itself never needs it.
void fuse_reset_mvals(void);

// Where the file-system bundle lies on the platform.
#define FUSE_FSBUNDLE_PATH "/Library/Filesystems/vornex.fs"
