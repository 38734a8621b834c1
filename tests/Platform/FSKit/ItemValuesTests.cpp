/*
 * Checks the small value types that pass between the host and a volume: item IDs, attribute sets
 * and requests, file names, open modes and item identity. The tests share no state and run on one
 * thread, so their order does not matter. Much of what they pin is exact numbers and bytes,
 * because raw values and name bytes have to survive unchanged, while the rest covers how validity,
 * consumption and equality are decided.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <regex>
#include <type_traits>
#include <unordered_set>

#include "Platform/FSKit/FSFileName.h"
#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemAttributes.h"
#include "Platform/FSKit/FSItemID.h"
#include "Platform/FSKit/FSVolumeOpenModes.h"

using namespace FSKit;

namespace {

// Only a derived class makes items.
static_assert(!std::is_default_constructible_v<FSItem>);
// Equality between items goes by object, so a copy would be a different item from the one it was
// made from.
static_assert(!std::is_copy_constructible_v<FSItem>);

// The least a concrete item needs here: a way to be constructed and a class name, which
// debugDescription() prints.
class NamedItem final : public FSItem {
public:
    NamedItem() = default;

protected:
    std::string_view className() const noexcept override { return "NamedItem"; }
};

TEST(FSItemIDTest, ReservedValuesOrderAndHash) {
    EXPECT_EQ(FSItemID::invalid.rawValue, 0u);
    EXPECT_EQ(FSItemID::parentOfRoot.rawValue, 1u);
    EXPECT_EQ(FSItemID::rootDirectory.rawValue, 2u);
    // The comparison has to be unsigned: read as a signed 64-bit number, the larger ID would be -1
    // and sort before 5.
    EXPECT_LT(FSItemID{5}, FSItemID{0xFFFF'FFFF'FFFF'FFFFull});
    // The two IDs of 7 must hash and compare alike to collapse into one, so three initializers
    // leave two elements.
    std::unordered_set<FSItemID> ids{FSItemID{7}, FSItemID{7}, FSItemID::rootDirectory};
    EXPECT_EQ(ids.size(), 2u);
}

TEST(FSItemAttributesTest, SettersMarkValidAndInvalidateKeepsValues) {
    FSItemAttributes attributes;
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::size));
    attributes.setSize(42);
    attributes.setFileID(FSItemID{9});
    attributes.setModifyTime(timespec{10, 20});
    EXPECT_TRUE(attributes.isValid(FSItemAttribute::size));
    EXPECT_TRUE(attributes.isValid(FSItemAttribute::size | FSItemAttribute::fileID | FSItemAttribute::modifyTime));
    // A query for several attributes holds only if all of them are valid: size was set but uid was
    // not, so the pair fails.
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::size | FSItemAttribute::uid));

    // Only the validity marks are cleared. The getters still return the old values, so a reader
    // has to ask isValid() before relying on one.
    attributes.invalidateAllProperties();
    for (auto attribute : {FSItemAttribute::size, FSItemAttribute::fileID, FSItemAttribute::modifyTime}) {
        EXPECT_FALSE(attributes.isValid(attribute)) << attribute.rawValue;
    }
    EXPECT_EQ(attributes.size(), 42u);
    EXPECT_EQ(attributes.fileID(), FSItemID{9});
    EXPECT_EQ(attributes.modifyTime().tv_nsec, 20);
}

TEST(FSItemAttributesTest, AttributeBitsAreTheWireValues) {
    // The values a set-attributes request carries: the module's conversion
    // relies on them.
    struct Case {
        FSItemAttribute attribute;
        std::uint64_t bit;
    };
    const std::array cases{
        Case{FSItemAttribute::mode, 0x2},        Case{FSItemAttribute::uid, 0x8},
        Case{FSItemAttribute::gid, 0x10},        Case{FSItemAttribute::flags, 0x20},
        Case{FSItemAttribute::size, 0x40},       Case{FSItemAttribute::accessTime, 0x400},
        Case{FSItemAttribute::modifyTime, 0x800}, Case{FSItemAttribute::changeTime, 0x1000},
        Case{FSItemAttribute::birthTime, 0x2000}, Case{FSItemAttribute::backupTime, 0x4000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.attribute.rawValue, c.bit);
    }
}

TEST(FSItemAttributesTest, SetRequestRecordsConsumedAttributes) {
    FSItemSetAttributesRequest request;
    // Zero is a real value here: setting it marks the size valid, which keeps a request to empty a
    // file distinct from one that leaves the size alone.
    request.setSize(0);
    EXPECT_TRUE(request.isValid(FSItemAttribute::size));
    EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::size));
    // Being valid and being consumed are separate marks; whoever applies an attribute has to
    // insert it here itself.
    request.consumedAttributes.insert(FSItemAttribute::size);
    EXPECT_TRUE(request.wasAttributeConsumed(FSItemAttribute::size));
    EXPECT_FALSE(request.wasAttributeConsumed(FSItemAttribute::uid));

    FSItemGetAttributesRequest wanted;
    EXPECT_TRUE(wanted.wantedAttributes.isEmpty());
    wanted.wantedAttributes = FSItemAttribute::type | FSItemAttribute::fileID;
    EXPECT_TRUE(wanted.isAttributeWanted(FSItemAttribute::type));
    EXPECT_FALSE(wanted.isAttributeWanted(FSItemAttribute::size));
}

TEST(FSFileNameTest, BytesAndTextForm) {
    // The size counts bytes, not characters: the accented letter takes two in UTF-8, so four
    // characters give 5.
    FSFileName text("caf\xC3\xA9");
    EXPECT_EQ(text.size(), 5u);
    EXPECT_EQ(text.string(), "caf\xC3\xA9");

    // In UTF-8, 0xE9 starts a three-byte sequence, and 'b' cannot continue one. The name therefore
    // has no text form, yet its bytes stay readable through data().
    const std::array<std::uint8_t, 3> latin1{'a', 0xE9, 'b'};
    FSFileName bytes{std::span<const std::uint8_t>(latin1)};
    EXPECT_EQ(bytes.string(), std::nullopt);
    EXPECT_EQ(bytes.data().size(), 3u);
    EXPECT_EQ(bytes.data()[1], 0xE9);
    EXPECT_FALSE(bytes.containsZeroByte());

    // A symbolic link's target keeps a trailing zero byte; sending it as a
    // name would not.
    const std::array<std::uint8_t, 4> withZero{'a', '/', 'b', 0};
    FSFileName target{std::span<const std::uint8_t>(withZero)};
    EXPECT_EQ(target.size(), 4u);
    EXPECT_TRUE(target.containsZeroByte());
    // Equality compares every byte, so the four bytes with the trailing zero differ from the three
    // of "a/b".
    EXPECT_NE(target, FSFileName("a/b"));
    EXPECT_EQ(FSFileName("a/b"), FSFileName(std::string_view("a/b")));
}

TEST(FSVolumeOpenModesTest, Flags) {
    EXPECT_EQ(FSVolumeOpenModes::read.rawValue, 1u);
    EXPECT_EQ(FSVolumeOpenModes::write.rawValue, 2u);
    auto both = FSVolumeOpenModes::read | FSVolumeOpenModes::write;
    EXPECT_EQ(both.rawValue, 3u);
    EXPECT_TRUE(both.contains(FSVolumeOpenModes::write));
    // Removal changes the set in place: 3 without the read bit 1 leaves 2, the write mode.
    both.remove(FSVolumeOpenModes::read);
    EXPECT_EQ(both, FSVolumeOpenModes::write);
}

TEST(FSItemTest, IdentityAndDescription) {
    NamedItem first;
    NamedItem second;
    EXPECT_TRUE(first.isEqual(&first));
    EXPECT_FALSE(first.isEqual(&second));
    EXPECT_FALSE(first.isEqual(nullptr));
    // The address differs from run to run, so a pattern stands in for it; regex_match must cover
    // the whole description.
    EXPECT_TRUE(std::regex_match(first.debugDescription(), std::regex("<NamedItem: 0x[0-9a-f]+>")))
        << first.debugDescription();
}

}  // namespace
