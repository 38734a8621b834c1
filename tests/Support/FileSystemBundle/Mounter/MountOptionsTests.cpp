/*
 * Checks how the mount helper turns "-o" text into settings. getmntopts sets or clears bits in two
 * words, mntflags and altflags; fuse_extract_mvals then keeps the text of options that take a
 * value in the mvals table, and fuse_process_mvals converts that text into globals such as
 * blocksize and volname. The table and the globals belong to the whole process, so the fixture
 * resets the values around each test. Further tests call the unescaping and the converters
 * directly, including the one that looks up a subtype in the bundle's property list.
 */
#include "Support/FileSystemBundle/Mounter/mount_options.h"
#include "tests/Platform/Darwin/SimulationFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using DarwinTesting::SimulatedKernel;

class MountOptions : public ::testing::Test {
protected:
    // The daemon path variable is removed because the subtype conversion falls back on it, and a
    // value set by an earlier test would change later results.
    void SetUp() override {
        fuse_reset_mvals();
        ::unsetenv("_FUSE_DAEMON_PATH");
    }
    void TearDown() override { fuse_reset_mvals(); }

    // The option loop of the mount helper for a list of "-o" arguments.
    void parse(std::initializer_list<const char*> arguments) {
        // The flags must be parsed first, since extraction is told through altflags which options
        // carry a value. The bits add up over the arguments: "ro" after "volname=x" still arrives
        // with the volname bit set.
        for (const char* argument : arguments) {
            getmntopts(argument, mopts, &mntflags, &altflags);
            fuse_extract_mvals(argument, altflags);
        }
    }

    const char* value(uint64_t flag) const {
        // A zero flag ends the table. Null comes back both for a flag that is not in it and for an
        // option without a value so far.
        for (const mntval* mv = mvals; mv->mv_mntflag; ++mv)
            if (mv->mv_mntflag == flag) return mv->mv_value;
        return nullptr;
    }

    int mntflags = 0;
    uint64_t altflags = 0;
};

// Rows are compared by position, so a reordered table fails as well. For a row with inverse 1 the
// "no" form sets the flag and the plain name clears it; altloc 1 sends the flag to altflags
// instead of mntflags. That is why "browse" can stand there twice, once for each word.
TEST_F(MountOptions, OptionTableIsTheKernelExtensionsContract) {
    struct Row {
        const char* name;
        int inverse;
        uint64_t flag;
        int altloc;
    };
    const Row expected[] = {
        {"userquota", 0, 0x0, 0}, {"groupquota", 0, 0x0, 0}, {"ro", 0, 0x1, 0}, {"rw", 1, 0x1, 0},
        {"auto", 0, 0x0, 0}, {"dev", 1, 0x10, 0}, {"exec", 1, 0x4, 0}, {"suid", 1, 0x8, 0},
        {"rdonly", 0, 0x1, 0}, {"union", 0, 0x20, 0}, {"browse", 1, 0x100000, 0},
        {"automounted", 0, 0x400000, 0}, {"defwrite", 0, 0x2000000, 0}, {"atime", 1, 0x10000000, 0},
        {"update", 0, 0x10000, 0}, {"allow_other", 0, 0x1, 1}, {"allow_recursion", 0, 0x2, 1},
        {"allow_root", 0, 0x4, 1}, {"auto_cache", 0, 0x800000000, 1}, {"auto_xattr", 0, 0x8, 1},
        {"blocksize=", 0, 0x10, 1}, {"daemon_timeout=", 0, 0x20, 1}, {"debug", 0, 0x40, 1},
        {"default_permissions", 0, 0x80, 1}, {"defer_permissions", 0, 0x100, 1}, {"direct_io", 0, 0x200, 1},
        {"excl_create", 0, 0x8000000000, 1}, {"extended_security", 0, 0x400, 1},
        {"fair_locking", 0, 0x20000000000, 1}, {"fsid=", 0, 0x800, 1}, {"fsname=", 0, 0x1000, 1},
        {"fssubtype=", 0, 0x2000, 1}, {"fstypename=", 0, 0x4000, 1}, {"iosize=", 0, 0x10000, 1},
        {"jail_symlinks", 0, 0x20000, 1}, {"local", 0, 0x80000, 1}, {"native_xattr", 0, 0x1000000000, 1},
        {"negative_vncache", 0, 0x100000, 1}, {"sparse", 0, 0x2000000000, 1},
        {"slow_statfs", 0, 0x4000000000, 1}, {"use_ino", 0, 0x100000000, 1}, {"volname=", 0, 0x200000000, 1},
        {"appledouble", 1, 0x400000, 1}, {"applexattr", 1, 0x800000, 1}, {"attrcache", 1, 0x1000000, 1},
        {"autonotify", 1, 0x10000000000, 1}, {"browse", 1, 0x2000000, 1}, {"localcaches", 1, 0x4000000, 1},
        {"readahead", 1, 0x8000000, 1}, {"synconclose", 1, 0x10000000, 1}, {"syncwrites", 1, 0x20000000, 1},
        {"ubc", 1, 0x40000000, 1}, {"vncache", 1, 0x80000000, 1},
    };
    size_t row = 0;
    for (; mopts[row].m_option != nullptr; ++row) {
        // Stops before reading past the expected rows if the real table has grown.
        ASSERT_LT(row, std::size(expected));
        SCOPED_TRACE(row);
        EXPECT_STREQ(mopts[row].m_option, expected[row].name);
        EXPECT_EQ(mopts[row].m_inverse, expected[row].inverse);
        EXPECT_EQ(mopts[row].m_flag, expected[row].flag);
        EXPECT_EQ(mopts[row].m_altloc, expected[row].altloc);
    }
    // The loop compares only rows that exist, so the count is what catches a table that ends too
    // early.
    EXPECT_EQ(row, 53u);

    // The value table has an order of its own: 0x10000 for iosize comes before 0x2000 and 0x4000,
    // unlike in the option table.
    const uint64_t valueFlags[] = {0x10, 0x20, 0x800, 0x1000, 0x10000, 0x2000, 0x4000, 0x200000000};
    size_t values = 0;
    for (; mvals[values].mv_mntflag != 0; ++values) {
        ASSERT_LT(values, std::size(valueFlags));
        EXPECT_EQ(mvals[values].mv_mntflag, valueFlags[values]);
        EXPECT_EQ(mvals[values].mv_value, nullptr);
    }
    EXPECT_EQ(values, 8u);
}

TEST_F(MountOptions, GetmntoptsSetsAndClearsByForm) {
    struct Case {
        std::vector<const char*> arguments;
        int mntflags;
        uint64_t altflags;
    };
    // Later forms undo earlier ones, in one argument or across several: "ro,rw" ends at 0.
    // "nodev,noexec,nosuid" adds up to 0x10 + 0x4 + 0x8 = 0x1c. "noallow_other" sets nothing, as
    // that row is not inverse, and " ro" is not recognised because of its leading blank.
    const Case cases[] = {
        {{"ro"}, 0x1, 0},
        {{"ro", "rw"}, 0x0, 0},
        {{"ro,rw"}, 0x0, 0},
        {{"rw"}, 0x0, 0},
        {{"nodev,noexec,nosuid"}, 0x10 | 0x4 | 0x8, 0},
        {{"nodev", "dev"}, 0x0, 0},
        {{"nosyncwrites"}, 0, 0x20000000},
        {{"nosyncwrites", "syncwrites"}, 0, 0},
        // both "browse" rows take effect
        {{"nobrowse"}, 0x100000, 0x2000000},
        {{"allow_other,allow_recursion,debug"}, 0, 0x1 | 0x2 | 0x40},
        {{"blocksize=4096,volname=x"}, 0, 0x10 | 0x200000000},
        {{"noallow_other"}, 0, 0},
        {{"userquota,groupquota,auto"}, 0, 0},
        // unknown, valueless forms of value options and case differences are ignored
        {{"noalerts,frobnicate,blocksize,RO, ro"}, 0, 0},
        {{""}, 0, 0},
        {{",,"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // getmntopts changes only the bits its options name, so leftovers from the previous row
        // would remain.
        mntflags = 0;
        altflags = 0;
        // Called without the extraction step, because just the bits are of interest and the value
        // table should stay untouched.
        for (const char* argument : c.arguments) getmntopts(argument, mopts, &mntflags, &altflags);
        EXPECT_EQ(mntflags, c.mntflags);
        EXPECT_EQ(altflags, c.altflags);
    }
}

// An option that was not given gets its default: 60 for the timeout, 65536 for iosize, 16384 for
// blocksize, and 0 for the others, which means a null pointer for the strings.
TEST_F(MountOptions, ValuesAreExtractedConvertedAndDefaulted) {
    parse({"blocksize=4096"});
    EXPECT_EQ(altflags, 0x10u);
    fuse_process_mvals();
    EXPECT_EQ(blocksize, 4096u);
    EXPECT_EQ(daemon_timeout, 60u);
    EXPECT_EQ(iosize, 65536u);
    EXPECT_EQ(fsid, 0u);
    EXPECT_EQ(fsname, 0u);
    EXPECT_EQ(fstypename, 0u);
    EXPECT_EQ(volname, 0u);
    EXPECT_EQ(fssubtype, 0u);

    // Without the reset the text "4096" would still be in the table and the default block size
    // would not show.
    fuse_reset_mvals();
    altflags = 0;
    parse({"ro"});
    fuse_process_mvals();
    EXPECT_EQ(blocksize, 16384u);
}

// A backslash with three octal digits, the first from 0 to 3, becomes that character: \054 is 5*8
// + 4 = 44, the comma, and \101 is 65, "A". Before other characters the backslash is simply
// dropped. A comma produced by an escape belongs to the value; a bare one ends it.
TEST_F(MountOptions, ValueTextIsUnescapedAndEndsAtAnUnescapedComma) {
    struct Case {
        const char* raw;
        const char* decoded;
    };
    const Case cases[] = {
        {"a\\054b", "a,b"},          // octal code of the comma
        {"a\\,b,ro", "a,b"},         // escaped comma kept, next one ends
        {"plain,ro", "plain"},
        {"\\101\\102", "AB"},
        {"\\05x", "05x"},            // digit kept, decoding goes on after it
        {"\\0", "0"},
        {"\\3a7", "3a7"},
        {"\\477", "477"},            // 4 does not start an octal code
        {"\\\\", "\\"},
        {"end\\", "end\\"},          // a backslash at the very end stays
        {"\\q", "q"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // Decoding happens in place and needs a writable copy; the result is no longer than the
        // input in any of these rows.
        std::string buffer = c.raw;
        fuse_unescape_value(buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.decoded);
    }
}

TEST_F(MountOptions, LaterArgumentsReplaceEarlierValues) {
    parse({"volname=a\\054b"});
    EXPECT_STREQ(value(0x200000000), "a,b");
    parse({"volname=x"});
    parse({"ro"});  // no volname= text here: the value stays
    parse({"volname=y"});
    EXPECT_STREQ(value(0x200000000), "y");

    // The escaped comma stays in the volume name, while the bare one before "ro" ends it.
    parse({"fsname=first,volname=a\\,b,ro"});
    EXPECT_STREQ(value(0x1000), "first");
    EXPECT_STREQ(value(0x200000000), "a,b");
    fuse_process_mvals();
    // String options share the integer type of the numeric ones, so the global holds the address
    // of the text and has to be cast back.
    EXPECT_STREQ(reinterpret_cast<const char*>(volname), "a,b");
    EXPECT_STREQ(reinterpret_cast<const char*>(fsname), "first");
}

// No text means the fallback and success, even for an fsid whose fallback 0 would be rejected as
// text. Text that is no number, or too large to parse, stores the fallback along with the error.
// An fsid that parses but is out of range is stored all the same, as with 16777215, so the result
// code has to be checked before the target is used.
TEST_F(MountOptions, ConvertersParseAndRangeCheck) {
    struct Case {
        converter_t converter;
        const char* value;
        uintptr_t fallback;
        int result;
        uintptr_t target;
    };
    const Case cases[] = {
        {fuse_to_uint32, nullptr, 60, 0, 60},
        {fuse_to_uint32, "900", 60, 0, 900},
        {fuse_to_uint32, "abc", 60, EINVAL, 60},
        {fuse_to_uint32, "", 60, EINVAL, 60},
        {fuse_to_uint32, "99999999999999999999999", 60, ERANGE, 60},
        {fuse_to_uint32, "12abc", 60, 0, 12},
        {fuse_to_fsid, nullptr, 0, 0, 0},
        {fuse_to_fsid, "1", 0, 0, 1},
        {fuse_to_fsid, "16777214", 0, 0, 16777214},
        {fuse_to_fsid, "0", 0, EINVAL, 0},
        {fuse_to_fsid, "16777215", 0, EINVAL, 16777215},
        {fuse_to_fsid, "4294967297", 0, 0, 4294967297},  // low 32 bits are 1
        {fuse_to_fsid, "x", 0, EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        // A start value that no row expects shows that the target is written in all cases,
        // failures included.
        uintptr_t target = 12345;
        EXPECT_EQ(c.converter(&target, c.value, c.fallback), c.result);
        EXPECT_EQ(target, c.target);
    }
    uintptr_t target = 0;
    const char* text = "name";
    EXPECT_EQ(fuse_to_string(&target, text, 0), 0);
    // The pointer itself is stored and nothing is copied, so the text has to outlive the target.
    EXPECT_EQ(target, reinterpret_cast<uintptr_t>(text));
    EXPECT_EQ(fuse_to_string(&target, nullptr, 0), 0);
    EXPECT_EQ(target, 0u);
}

// 16777215 is 0xFFFFFF, the first fsid above the allowed range. "blocksize=" counts as given with
// an empty value, so it is an error and does not fall back to the default.
TEST_F(MountOptions, ConverterFailuresEndWithTheRowsMessage) {
    struct Case {
        const char* argument;
        const char* message;
    };
    const Case cases[] = {
        {"fsid=0", "invalid value for argument fsid \\(must be 0 < fsid < 0xFFFFFF\\)"},
        {"fsid=16777215", "invalid value for argument fsid \\(must be 0 < fsid < 0xFFFFFF\\)"},
        {"daemon_timeout=abc", "invalid value for argument daemon_timeout"},
        {"blocksize=", "invalid value for argument blocksize"},
        {"iosize=99999999999999999999999", "invalid value for argument iosize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // The block runs in a child process, so its parsing leaves the tables of this process
        // alone and the rows need no reset. The exit(0) is reached only if the value was accepted,
        // and then the status differs from 64. The message is a regular expression, hence the
        // escaped parentheses; the text before the colon is left open.
        EXPECT_EXIT(
            {
                parse({c.argument});
                fuse_process_mvals();
                std::exit(0);
            },
            ::testing::ExitedWithCode(64), std::string(": ") + c.message + "\n");
    }
}

class FileSystemSubtype : public MountOptions {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called by name to reset the
        // values and the daemon path.
        MountOptions::SetUp();
        kernel.useInProcess();
    }

    // The fragment goes straight into the top-level dictionary, so an empty one gives a valid
    // bundle without the FSPersonalities key. A second call replaces the file.
    void writeBundle(const std::string& personalities) {
        kernel.writeRootFile("/Library/Filesystems/vornex.fs/Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.orvane.vornex.filesystems.vornex</string>" +
                                 personalities + "</dict></plist>\n");
    }

    uintptr_t subtype(const char* option) {
        uintptr_t target = 99;
        // A subtype that cannot be determined is no error: the call still returns 0 and stores 0,
        // which the start value 99 makes visible.
        EXPECT_EQ(fuse_to_fssubtype(&target, option, 0), 0);
        return target;
    }

    SimulatedKernel kernel;
};

// A claimed number counts if some personality has it. Otherwise the personality whose name occurs
// in the daemon path decides, and without such a match the result is 0.
TEST_F(FileSystemSubtype, ClaimedSubtypeMustBeAPersonalityOfTheBundle) {
    writeBundle(
        "<key>FSPersonalities</key><dict>"
        "<key>Vornex</key><dict><key>FSSubType</key><integer>3</integer></dict>"
        "<key>SSHFS</key><dict><key>FSSubType</key><integer>7</integer></dict>"
        "<key>NoNumber</key><dict><key>FSSubType</key><string>x</string></dict>"
        "</dict>");
    EXPECT_EQ(subtype("7"), 7u);
    EXPECT_EQ(subtype("5"), 0u);  // not claimed by any personality, no daemon path
    EXPECT_EQ(subtype(nullptr), 0u);
    EXPECT_EQ(subtype("junk"), 0u);

    ::setenv("_FUSE_DAEMON_PATH", "/usr/local/bin/sshfs", 1);
    EXPECT_EQ(subtype("5"), 7u);  // from the personality named in the daemon path
    EXPECT_EQ(subtype(nullptr), 7u);
    ::setenv("_FUSE_DAEMON_PATH", "/opt/VORNEX-tools/fs", 1);
    // The match is in a directory name and not in the last component, so the whole path is
    // searched.
    EXPECT_EQ(subtype(nullptr), 3u);  // case does not matter
    ::setenv("_FUSE_DAEMON_PATH", "/opt/nonumber", 1);
    EXPECT_EQ(subtype(nullptr), 0u);  // named, but its subtype is no number
    ::setenv("_FUSE_DAEMON_PATH", "/opt/other", 1);
    EXPECT_EQ(subtype(nullptr), 0u);
}

// The daemon path names a personality on purpose, so both the claimed number and the fallback come
// away empty: without a bundle, without the key, with an empty dictionary and with a file that
// does not parse.
TEST_F(FileSystemSubtype, MissingOrEmptyPersonalitiesGiveZero) {
    ::setenv("_FUSE_DAEMON_PATH", "/usr/local/bin/sshfs", 1);
    EXPECT_EQ(subtype("7"), 0u);  // no bundle
    writeBundle("");
    EXPECT_EQ(subtype("7"), 0u);
    writeBundle("<key>FSPersonalities</key><dict></dict>");
    EXPECT_EQ(subtype("7"), 0u);
    kernel.writeRootFile("/Library/Filesystems/vornex.fs/Contents/Info.plist", "not a property list");
    EXPECT_EQ(subtype("7"), 0u);
}

}  // namespace
