/*
 * Checks that the tool's device names and saved records survive a round trip and that their
 * parsers are strict. parseDiskName reads what diskName writes, and parseRecord reads what
 * encodeRecord writes. Anything that strays from those forms must give no value, not a best guess.
 */
#include "Platform/DiskImageTool/Names.h"
#include "Platform/DiskImageTool/Registry.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace DiskImageTool {
namespace {

TEST(DiskNameTest, AcceptsOnlyNamesTheToolHandsOut) {
    const struct {
        const char* name;
        std::optional<unsigned> number;
    } cases[] = {
        {"disk0", 0u},
        {"disk7", 7u},
        {"disk123456789", 123456789u},
        {"disk", std::nullopt},
        {"disk01", std::nullopt},  // would otherwise alias disk1
        {"disk1s1", std::nullopt},
        {"disk-1", std::nullopt},
        {"disk+1", std::nullopt},
        {"disk 1", std::nullopt},
        {"disk1234567890", std::nullopt},  // ten digits: could overflow
        {"rdisk1", std::nullopt},
        {"loop0", std::nullopt},
        {"../x", std::nullopt},
        {"disk1/../disk2", std::nullopt},
        {"/dev/disk1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDiskName(c.name), c.number) << '"' << c.name << '"';
    }
    EXPECT_EQ(diskName(12), "disk12");
    EXPECT_EQ(rawDiskName(12), "rdisk12");
}

TEST(RecordTest, RoundTripsAnyImagePath) {
    // Minor number 300 does not fit in eight bits, and the path contains a line break, so the path
    // has to be read as everything after the second line.
    const Record record {4, makedev(7, 300), 65024, 1234567890123ULL, "/tmp/with space\nand newline/x.dmg"};
    EXPECT_EQ(parseRecord(4, encodeRecord(record)), record);
}

TEST(RecordTest, RejectsDamagedContents) {
    const std::string good = encodeRecord({1, makedev(7, 1), 2, 3, "/a.dmg"});
    // Proves the intact form parses, so the rejections below are due to the damage.
    ASSERT_TRUE(parseRecord(1, good));
    const char* damaged[] = {
        "",
        "vornex-hdiutil record 1\n",
        "vornex-hdiutil record 2\n7 1 2 3\n/a.dmg",
        "vornex-hdiutil record 1\n7 1 2\n/a.dmg",
        "vornex-hdiutil record 1\n7 1 2 x\n/a.dmg",
        "vornex-hdiutil record 1\n7  1 2 3\n/a.dmg",
        "vornex-hdiutil record 1\n7 1 2 -3\n/a.dmg",
        "vornex-hdiutil record 1\n7 1 2 3\nrelative.dmg",
        "vornex-hdiutil record 1\n7 1 2 3\n",
    };
    for (const char* text : damaged) {
        EXPECT_FALSE(parseRecord(1, text)) << text;
    }
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. As a plain C string the text would end at "/a",
    // which looks like a valid path.
    EXPECT_FALSE(parseRecord(1, "vornex-hdiutil record 1\n7 1 2 3\n/a\0b"s));
}

}  // namespace
}  // namespace DiskImageTool
