#pragma once
// Item attributes as the host exchanges them with a file-system module.
//
// `FSItemAttributes` holds one value per attribute and a set of the attributes
// whose value is valid: setting a value marks it valid, `isValid(_:)` asks,
// `invalidateAllProperties()` marks every value not valid (the values stay).
// Reading a value that is not valid gives whatever is stored.
//
// `FSItemSetAttributesRequest` is the host's request to change the attributes
// that it marks valid; the module adds to `consumedAttributes` each one it has
// acted on. `FSItemGetAttributesRequest` names the attributes the host wants.

#include <cstdint>
#include <ctime>

#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemID.h"
#include "Platform/FSKit/OptionSet.h"

namespace FSKit {

/// One attribute, or a set of them.
struct FSItemAttribute : OptionSet<FSItemAttribute, std::uint64_t> {
    using OptionSet::OptionSet;

    static const FSItemAttribute type;
    static const FSItemAttribute mode;
    static const FSItemAttribute linkCount;
    static const FSItemAttribute uid;
    static const FSItemAttribute gid;
    static const FSItemAttribute flags;
    static const FSItemAttribute size;
    static const FSItemAttribute allocSize;
    static const FSItemAttribute fileID;
    static const FSItemAttribute parentID;
    static const FSItemAttribute accessTime;
    static const FSItemAttribute modifyTime;
    static const FSItemAttribute changeTime;
    static const FSItemAttribute birthTime;
    static const FSItemAttribute backupTime;
    static const FSItemAttribute addedTime;
    static const FSItemAttribute supportsLimitedXAttrs;
    static const FSItemAttribute inhibitKernelOffloadedIO;
};

inline constexpr FSItemAttribute FSItemAttribute::type{0x1};
inline constexpr FSItemAttribute FSItemAttribute::mode{0x2};
inline constexpr FSItemAttribute FSItemAttribute::linkCount{0x4};
inline constexpr FSItemAttribute FSItemAttribute::uid{0x8};
inline constexpr FSItemAttribute FSItemAttribute::gid{0x10};
inline constexpr FSItemAttribute FSItemAttribute::flags{0x20};
inline constexpr FSItemAttribute FSItemAttribute::size{0x40};
inline constexpr FSItemAttribute FSItemAttribute::allocSize{0x80};
inline constexpr FSItemAttribute FSItemAttribute::fileID{0x100};
inline constexpr FSItemAttribute FSItemAttribute::parentID{0x200};
inline constexpr FSItemAttribute FSItemAttribute::accessTime{0x400};
inline constexpr FSItemAttribute FSItemAttribute::modifyTime{0x800};
inline constexpr FSItemAttribute FSItemAttribute::changeTime{0x1000};
inline constexpr FSItemAttribute FSItemAttribute::birthTime{0x2000};
inline constexpr FSItemAttribute FSItemAttribute::backupTime{0x4000};
inline constexpr FSItemAttribute FSItemAttribute::addedTime{0x8000};
inline constexpr FSItemAttribute FSItemAttribute::supportsLimitedXAttrs{0x10000};
inline constexpr FSItemAttribute FSItemAttribute::inhibitKernelOffloadedIO{0x20000};

class FSItemAttributes {
public:
    FSItemAttributes() = default;
    virtual ~FSItemAttributes() = default;
    FSItemAttributes(const FSItemAttributes&) = default;
    FSItemAttributes& operator=(const FSItemAttributes&) = default;

    /// Whether every attribute of `attributes` holds a valid value.
    bool isValid(FSItemAttribute attributes) const noexcept { return valid_.contains(attributes); }
    /// Marks every attribute not valid; the stored values stay.
    void invalidateAllProperties() noexcept { valid_ = FSItemAttribute(); }

    std::uint32_t uid() const noexcept { return uid_; }
    void setUid(std::uint32_t value) noexcept { set(uid_, value, FSItemAttribute::uid); }
    std::uint32_t gid() const noexcept { return gid_; }
    void setGid(std::uint32_t value) noexcept { set(gid_, value, FSItemAttribute::gid); }
    /// The permission bits (no file-type bits).
    std::uint32_t mode() const noexcept { return mode_; }
    void setMode(std::uint32_t value) noexcept { set(mode_, value, FSItemAttribute::mode); }
    FSItemType type() const noexcept { return type_; }
    void setType(FSItemType value) noexcept { set(type_, value, FSItemAttribute::type); }
    std::uint32_t linkCount() const noexcept { return linkCount_; }
    void setLinkCount(std::uint32_t value) noexcept { set(linkCount_, value, FSItemAttribute::linkCount); }
    std::uint32_t flags() const noexcept { return flags_; }
    void setFlags(std::uint32_t value) noexcept { set(flags_, value, FSItemAttribute::flags); }
    std::uint64_t size() const noexcept { return size_; }
    void setSize(std::uint64_t value) noexcept { set(size_, value, FSItemAttribute::size); }
    std::uint64_t allocSize() const noexcept { return allocSize_; }
    void setAllocSize(std::uint64_t value) noexcept { set(allocSize_, value, FSItemAttribute::allocSize); }
    FSItemID fileID() const noexcept { return fileID_; }
    void setFileID(FSItemID value) noexcept { set(fileID_, value, FSItemAttribute::fileID); }
    FSItemID parentID() const noexcept { return parentID_; }
    void setParentID(FSItemID value) noexcept { set(parentID_, value, FSItemAttribute::parentID); }
    bool supportsLimitedXAttrs() const noexcept { return supportsLimitedXAttrs_; }
    void setSupportsLimitedXAttrs(bool value) noexcept {
        set(supportsLimitedXAttrs_, value, FSItemAttribute::supportsLimitedXAttrs);
    }
    bool inhibitKernelOffloadedIO() const noexcept { return inhibitKernelOffloadedIO_; }
    void setInhibitKernelOffloadedIO(bool value) noexcept {
        set(inhibitKernelOffloadedIO_, value, FSItemAttribute::inhibitKernelOffloadedIO);
    }

    // Times, as seconds and nanoseconds since 1970 (UTC).
    timespec accessTime() const noexcept { return accessTime_; }
    void setAccessTime(timespec value) noexcept { set(accessTime_, value, FSItemAttribute::accessTime); }
    timespec modifyTime() const noexcept { return modifyTime_; }
    void setModifyTime(timespec value) noexcept { set(modifyTime_, value, FSItemAttribute::modifyTime); }
    timespec changeTime() const noexcept { return changeTime_; }
    void setChangeTime(timespec value) noexcept { set(changeTime_, value, FSItemAttribute::changeTime); }
    timespec birthTime() const noexcept { return birthTime_; }
    void setBirthTime(timespec value) noexcept { set(birthTime_, value, FSItemAttribute::birthTime); }
    timespec backupTime() const noexcept { return backupTime_; }
    void setBackupTime(timespec value) noexcept { set(backupTime_, value, FSItemAttribute::backupTime); }
    timespec addedTime() const noexcept { return addedTime_; }
    void setAddedTime(timespec value) noexcept { set(addedTime_, value, FSItemAttribute::addedTime); }

private:
    template <class T>
    void set(T& field, T value, FSItemAttribute attribute) noexcept {
        field = value;
        valid_.insert(attribute);
    }

    FSItemAttribute valid_;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::uint32_t mode_ = 0;
    FSItemType type_ = FSItemType::unknown;
    std::uint32_t linkCount_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t allocSize_ = 0;
    FSItemID fileID_;
    FSItemID parentID_;
    bool supportsLimitedXAttrs_ = false;
    bool inhibitKernelOffloadedIO_ = false;
    timespec accessTime_{};
    timespec modifyTime_{};
    timespec changeTime_{};
    timespec birthTime_{};
    timespec backupTime_{};
    timespec addedTime_{};
};

class FSItemSetAttributesRequest : public FSItemAttributes {
public:
    /// The attributes the module has acted on; it adds each one it uses.
    FSItemAttribute consumedAttributes;

    bool wasAttributeConsumed(FSItemAttribute attribute) const noexcept {
        return consumedAttributes.contains(attribute);
    }
};

class FSItemGetAttributesRequest {
public:
    /// The attributes the host wants filled in.
    FSItemAttribute wantedAttributes;

    bool isAttributeWanted(FSItemAttribute attribute) const noexcept { return wantedAttributes.contains(attribute); }
};

}  // namespace FSKit
