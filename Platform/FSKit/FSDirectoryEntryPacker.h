#pragma once
// `FSDirectoryEntryPacker`: where a directory enumeration puts its entries.
// The host implements it over its reply buffer; a volume calls `packEntry`
// once per entry, from one task at a time, until the packer is full or the
// enumeration ends, and never after it has replied.

#include "Platform/FSKit/FSFileName.h"
#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemAttributes.h"
#include "Platform/FSKit/FSItemID.h"
#include "Platform/FSKit/FSVolumeValues.h"

namespace FSKit {

class FSDirectoryEntryPacker {
public:
    virtual ~FSDirectoryEntryPacker() = default;

    /// Adds one entry: its name, type and item id, the cookie at which the
    /// enumeration goes on after it, and its attributes when the host asked
    /// for them (else null; the packer copies what it keeps). Returns false,
    /// adding nothing, when the entry does not fit: the enumeration then ends.
    virtual bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID,
                           FSDirectoryCookie nextCookie, const FSItemAttributes* attributes) = 0;
};

}  // namespace FSKit
