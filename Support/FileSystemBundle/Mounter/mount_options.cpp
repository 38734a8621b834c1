/*
 * Holds the option tables and carries option values from text to numbers and strings. The work
 * goes in two stages over the shared table mvals: fuse_extract_mvals stores decoded texts,
 * possibly over several calls, and fuse_process_mvals later runs the converters, which write the
 * global targets. Options that were not given pass through their converters too, which is how
 * fallbacks and the looked-up subtype get in. The string targets point into the stored texts, so
 * those must stay alive while the targets are in use.
 */
#include "Support/FileSystemBundle/Mounter/mount_options.h"

#include "Platform/Darwin/Darwin.h"
#include "Support/FileSystemBundle/Mounter/strtonum.h"

#include <plist/plist.h>

#include <err.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Rows with flag 0 are recognised but change nothing. A row ending in "=" raises only a bit here;
// fuse_extract_mvals finds the row again through that bit, so each such flag has to agree with the
// FUSE_MOPT_ constant used in mvals.
const struct mntopt mopts[] = {
    // mount(2) flags
    {"userquota", 0, 0x0, 0},
    {"groupquota", 0, 0x0, 0},
    {"ro", 0, 0x1, 0},
    {"rw", 1, 0x1, 0},
    {"auto", 0, 0x0, 0},
    {"dev", 1, 0x10, 0},
    {"exec", 1, 0x4, 0},
    {"suid", 1, 0x8, 0},
    {"rdonly", 0, 0x1, 0},
    {"union", 0, 0x20, 0},
    {"browse", 1, 0x100000, 0},
    {"automounted", 0, 0x400000, 0},
    {"defwrite", 0, 0x2000000, 0},
    {"atime", 1, 0x10000000, 0},
    {"update", 0, 0x10000, 0},
    // FUSE options
    {"allow_other", 0, 0x1, 1},
    {"allow_recursion", 0, 0x2, 1},
    {"allow_root", 0, 0x4, 1},
    {"auto_cache", 0, 0x800000000, 1},
    {"auto_xattr", 0, 0x8, 1},
    {"blocksize=", 0, 0x10, 1},
    {"daemon_timeout=", 0, 0x20, 1},
    {"debug", 0, 0x40, 1},
    {"default_permissions", 0, 0x80, 1},
    {"defer_permissions", 0, 0x100, 1},
    {"direct_io", 0, 0x200, 1},
    {"excl_create", 0, 0x8000000000, 1},
    {"extended_security", 0, 0x400, 1},
    {"fair_locking", 0, 0x20000000000, 1},
    {"fsid=", 0, 0x800, 1},
    {"fsname=", 0, 0x1000, 1},
    {"fssubtype=", 0, 0x2000, 1},
    {"fstypename=", 0, 0x4000, 1},
    {"iosize=", 0, 0x10000, 1},
    {"jail_symlinks", 0, 0x20000, 1},
    {"local", 0, 0x80000, 1},
    {"native_xattr", 0, 0x1000000000, 1},
    {"negative_vncache", 0, 0x100000, 1},
    {"sparse", 0, 0x2000000000, 1},
    {"slow_statfs", 0, 0x4000000000, 1},
    {"use_ino", 0, 0x100000000, 1},
    {"volname=", 0, 0x200000000, 1},
    // negative FUSE options, stored without their "no"
    {"appledouble", 1, 0x400000, 1},
    {"applexattr", 1, 0x800000, 1},
    {"attrcache", 1, 0x1000000, 1},
    {"autonotify", 1, 0x10000000000, 1},
    {"browse", 1, 0x2000000, 1},
    {"localcaches", 1, 0x4000000, 1},
    {"readahead", 1, 0x8000000, 1},
    {"synconclose", 1, 0x10000000, 1},
    {"syncwrites", 1, 0x20000000, 1},
    {"ubc", 1, 0x40000000, 1},
    {"vncache", 1, 0x80000000, 1},
    {nullptr, 0, 0, 0},
};

// These initial numbers appear again as fallbacks in mvals and in fuse_reset_mvals, so a changed
// default has to be changed in all three places.
uintptr_t blocksize = 16384;
uintptr_t daemon_timeout = 60;
uintptr_t fsid = 0;
uintptr_t fsname = 0;
uintptr_t iosize = 65536;
uintptr_t fssubtype = 0;
uintptr_t fstypename = 0;
uintptr_t volname = 0;

// The row with a zero mv_mntflag ends the loops over this table. Row order also decides which of
// several bad values is reported.
struct mntval mvals[] = {
    {FUSE_MOPT_BLOCKSIZE, nullptr, fuse_to_uint32, 16384, &blocksize, "invalid value for argument blocksize"},
    {FUSE_MOPT_DAEMON_TIMEOUT, nullptr, fuse_to_uint32, 60, &daemon_timeout,
     "invalid value for argument daemon_timeout"},
    {FUSE_MOPT_FSID, nullptr, fuse_to_fsid, 0, &fsid,
     "invalid value for argument fsid (must be 0 < fsid < 0xFFFFFF)"},
    {FUSE_MOPT_FSNAME, nullptr, fuse_to_string, 0, &fsname, "invalid value for argument fsname"},
    {FUSE_MOPT_IOSIZE, nullptr, fuse_to_uint32, 65536, &iosize, "invalid value for argument iosize"},
    {FUSE_MOPT_FSSUBTYPE, nullptr, fuse_to_fssubtype, 0, &fssubtype, "invalid value for argument fssubtype"},
    {FUSE_MOPT_FSTYPENAME, nullptr, fuse_to_string, 0, &fstypename, "invalid value for argument fstypename"},
    {FUSE_MOPT_VOLNAME, nullptr, fuse_to_string, 0, &volname, "invalid value for argument volname"},
    {0, nullptr, nullptr, 0, nullptr, nullptr},
};

int fuse_to_uint32(uintptr_t *target, const char *value, uintptr_t fallback) {
    if (value == nullptr) {
        *target = fallback;
        return 0;
    }
    // Failure is recognised through errno, not through the returned number. The target then gets
    // the fallback as well, but the error code still goes to the caller.
    unsigned long parsed = parse_ulong(value);
    if (errno == ERANGE || errno == EINVAL) {
        *target = fallback;
        return errno;
    }
    *target = parsed;
    return 0;
}

int fuse_to_fsid(uintptr_t *target, const char *value, uintptr_t fallback) {
    if (value == nullptr) {
        *target = fallback;
        return 0;
    }
    // The range applies only to a value that was given: an absent option keeps the fallback 0,
    // while an explicit 0 is refused. 0xFFFFFE is the largest accepted id. After a range error the
    // target already holds the refused number, so callers must go by the result.
    int result = fuse_to_uint32(target, value, fallback);
    if (result != 0) return result;
    uint32_t id = static_cast<uint32_t>(*target);
    if (id == 0 || id >= 0xFFFFFF) return EINVAL;
    return 0;
}

// Stores the pointer itself, not a copy of the text, so the text must outlive the use of the
// target.
int fuse_to_string(uintptr_t *target, const char *value, uintptr_t fallback) {
    *target = value ? reinterpret_cast<uintptr_t>(value) : fallback;
    return 0;
}

namespace {

// The "FSSubType" of a personality as a C int; false when it has none that
// reads as a number.
bool personality_subtype(plist_t personality, int *subtype) {
    if (plist_get_node_type(personality) != PLIST_DICT) return false;
    plist_t node = plist_dict_get_item(personality, "FSSubType");
    if (node == nullptr) return false;
    if (plist_get_node_type(node) == PLIST_UINT) {
        // The casts keep the low bits, so a 64-bit value with all bits set comes out as -1.
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        *subtype = static_cast<int>(static_cast<int64_t>(v));
        return true;
    }
    if (plist_get_node_type(node) == PLIST_REAL) {
        // The conversion drops the fraction: 2.7 becomes 2.
        double v = 0;
        plist_get_real_val(node, &v);
        *subtype = static_cast<int>(v);
        return true;
    }
    return false;
}

}  // namespace

// Searches in two passes. A claimed subtype counts only if some personality lists it; failing
// that, the first personality whose name occurs in the daemon path decides. Without a readable
// list or a match the result is 0, which is FUSE_FSSUBTYPE_UNKNOWN.
int fsbundle_find_fssubtype(const char *bundle_path, const char *daemon_path, int claimed_fssubtype) {
    plist_t info = Darwin::copyPropertyList((std::string(bundle_path) + "/Contents/Info.plist").c_str());
    if (info == nullptr) return 0;
    int result = 0;
    plist_t personalities = plist_get_node_type(info) == PLIST_DICT ? plist_dict_get_item(info, "FSPersonalities")
                                                                   : nullptr;
    if (personalities != nullptr && plist_get_node_type(personalities) == PLIST_DICT &&
        plist_dict_get_size(personalities) > 0) {
        struct personality {
            std::string name;
            plist_t value;
        };
        std::vector<personality> table;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(personalities, &iter);
        while (true) {
            char *key = nullptr;
            plist_t value = nullptr;
            // Each key is allocated for the caller, and a null key marks the end. The table copies
            // the key, but its values still belong to `info`.
            plist_dict_next_item(personalities, iter, &key, &value);
            if (key == nullptr) break;
            table.push_back({key, value});
            std::free(key);
        }
        std::free(iter);

        bool found = false;
        if (claimed_fssubtype != FUSE_FSSUBTYPE_INVALID) {
            for (auto &p : table) {
                int subtype;
                if (personality_subtype(p.value, &subtype) && subtype == claimed_fssubtype) {
                    result = claimed_fssubtype;
                    found = true;
                    break;
                }
            }
        }
        if (!found && daemon_path != nullptr) {
            for (auto &p : table) {
                // Case is ignored and any part of the path counts: a personality named "Foo"
                // matches "/opt/foo/bin/run". When several names match, the first in list order
                // wins.
                if (strcasestr(daemon_path, p.name.c_str()) != nullptr) {
                    int subtype = 0;
                    // A name match ends the search even if that personality has no numeric
                    // subtype; the result is then 0.
                    result = personality_subtype(p.value, &subtype) ? subtype : 0;
                    break;
                }
            }
        }
    }
    // This also frees the personality values held in the table, so it has to come after both
    // passes.
    plist_free(info);
    return result;
}

// Never reports an error: text that does not parse counts as no claim. It does its lookup even
// when the option is absent, because the daemon path alone can select a subtype.
int fuse_to_fssubtype(uintptr_t *target, const char *value, uintptr_t fallback) {
    (void)fallback;
    const char *daemon_path = std::getenv("_FUSE_DAEMON_PATH");
    int claimed = FUSE_FSSUBTYPE_INVALID;
    if (value != nullptr) {
        uintptr_t parsed = 0;
        if (fuse_to_uint32(&parsed, value, 0) == 0) claimed = static_cast<int>(static_cast<uint32_t>(parsed));
    }
    int subtype = fsbundle_find_fssubtype(FUSE_FSBUNDLE_PATH, daemon_path, claimed);
    *target = static_cast<uint32_t>(subtype);
    return 0;
}

// Decoding never makes the text longer, so `out` cannot overtake `in` and one buffer is enough.
void fuse_unescape_value(char *value) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    char *in = value;
    char *out = value;
    while (*in != '\0' && *in != ',') {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        char next = in[1];
        if (next == '\0') {  // a backslash at the very end stays
            *out++ = *in++;
            continue;
        }
        // A first digit up to 3 keeps the code within one byte. "\054" gives 0 + 5 * 8 + 4 = 44, a
        // comma that becomes part of the value instead of ending it, while "\09" is no full code
        // and gives "09".
        if (next >= '0' && next <= '3') {
            // in[3] is read only after in[2] proved to be a digit, so the check does not run past
            // the end of the text.
            if (octal(in[2]) && octal(in[3])) {
                *out++ = static_cast<char>((next - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
                in += 4;
            } else {  // not a full octal code: keep the digit
                *out++ = next;
                in += 2;
            }
            continue;
        }
        *out++ = next;  // any other character is taken as it stands
        in += 2;
    }
    *out = '\0';
}

// Expects getmntopts to have processed the same text first, since that call raises the bits tested
// here.
void fuse_extract_mvals(const char *options, uint64_t altflags) {
    if (options == nullptr) return;
    for (struct mntval *mv = mvals; mv->mv_mntflag != 0; ++mv) {
        if ((altflags & mv->mv_mntflag) == 0) continue;
        const struct mntopt *row = mopts;
        while (row->m_option != nullptr && !(row->m_altloc == 1 && row->m_flag == mv->mv_mntflag)) ++row;
        if (row->m_option == nullptr) continue;
        const char *found = std::strstr(options, row->m_option);
        // The bit may come from an earlier "-o" argument; the value stored then is kept.
        if (found == nullptr) continue;
        // This copies the whole rest of the option text, and decoding cuts it at the first
        // unescaped comma: "blocksize=4096,debug" leaves "4096".
        char *copy = strdup(found + std::strlen(row->m_option));
        if (copy == nullptr) continue;
        fuse_unescape_value(copy);
        // The second copy is just as long as the decoded value, so the table does not keep the
        // longer buffer.
        char *value = strdup(copy);
        std::free(copy);
        if (value == nullptr) continue;
        // When an option is repeated, its later value replaces the earlier one.
        std::free(mv->mv_value);
        mv->mv_value = value;
    }
}

void fuse_process_mvals(void) {
    // Rows without a value run as well; their converters get null and put the fallback or a
    // looked-up value into the target.
    for (struct mntval *mv = mvals; mv->mv_mntflag != 0; ++mv) {
        if (mv->mv_converter(mv->mv_target, mv->mv_value, mv->mv_fallback) != 0) {
            errx(EX_USAGE, "%s", mv->mv_errstr);
        }
    }
}

void fuse_reset_mvals(void) {
    for (struct mntval *mv = mvals; mv->mv_mntflag != 0; ++mv) {
        std::free(mv->mv_value);
        mv->mv_value = nullptr;
    }
    // The string targets may point into the texts just freed, so they have to be cleared along
    // with them.
    blocksize = 16384;
    daemon_timeout = 60;
    fsid = 0;
    fsname = 0;
    iosize = 65536;
    fssubtype = 0;
    fstypename = 0;
    volname = 0;
}
