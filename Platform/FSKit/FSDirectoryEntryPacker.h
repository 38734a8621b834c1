#pragma once
// `FSDirectoryEntryPacker`: where a directory enumeration puts its entries.
// The host implements it over its reply buffer; a volume calls `packEntry`
// once per entry, from one task at a time, until the packer is full or the
// enumeration ends, and never after it has replied.

#include <cstddef>
#include <limits>
#include <memory>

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

    /// Whether the packer takes entries together with their items (the
    /// second `packEntry`). A volume that finds the entries' items while it
    /// lists (a lookup of each in the same request) hands them over, and
    /// the host needs no lookup of its own for them.
    virtual bool takesItems() const { return false; }

    /// Adds one entry with its item and attributes, only to a packer that
    /// `takesItems`. The volume counts the item as looked up once more, as
    /// when `lookupItem` hands it out, and the host owns that reference from
    /// the call on, also when the entry does not fit (false): it gives it
    /// back then, which may reclaim the item.
    virtual bool packEntry(const FSFileName& name, std::shared_ptr<FSItem> item, const FSItemAttributes& attributes,
                           FSDirectoryCookie nextCookie);

    /// Roughly how many bytes of entries the packer still has room for,
    /// counted as the kernel's directory entries with attributes (a name
    /// and a lookup's reply each); unknown: the largest value. A volume that
    /// reads entries in bulk needs to read no more than that.
    virtual std::size_t room() const { return std::numeric_limits<std::size_t>::max(); }
};

}  // namespace FSKit
