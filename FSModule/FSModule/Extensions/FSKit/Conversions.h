#pragma once
// Conversions between the host's item model and the FUSE records:
//
//   apply(attributes, attr)   a `fuse_attr` into the host's attribute object
//   toFUSE(request, record)   a set-attributes request into a `fuse_setattr_in`
//   itemTypeFromFUSE(type)    a directory entry's type into an item type
//   modeFromItemType(type)    an item type into a mode's file-type bits
//   itemIDFromFUSE(number)    an inode or node number into an item id
//   nodeIDFromItemID(id)      an item id into a node number
//
// Item ids and node numbers are one apart (FUSE's root node 1 is the host's
// root item 2), except that FUSE's unknown inode 0xFFFFFFFF stands for the
// invalid item id 0. The two numbers that have no counterpart, node number
// 2^64 - 1 (its item id would wrap to 0) and item id 0 (its node number would
// wrap), are reported with the host's EIO error rather than converted.
//
// The module keeps no attribute cache: an item's attribute object is what the
// host sees, and `apply` is the only way FUSE values reach it.

#include <cstdint>

#include "FSModule/Channel/Messages/FuseKernel.h"
#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemAttributes.h"
#include "Platform/FSKit/FSItemID.h"

namespace ZKFSModule {

/// The item id of FUSE inode or node number `number`: 0xFFFFFFFF gives the
/// invalid id 0, any other n gives n + 1. Throws the host's EIO error for
/// 2^64 - 1.
FSKit::FSItemID itemIDFromFUSE(std::uint64_t number);

/// The FUSE node number of item id `id`, id - 1. Throws the host's EIO error
/// for the invalid id 0, which names no node.
std::uint64_t nodeIDFromItemID(FSKit::FSItemID id);

/// The item type of a directory entry's `type` (the file-type bits shifted
/// down by 12): shifted back up in 32 bits (bits shifted out are lost) and
/// looked up like a mode's file-type bits.
FSKit::FSItemType itemTypeFromFUSE(std::uint32_t type) noexcept;

/// The item type of the file-type bits of `mode` (anything unknown: unknown).
FSKit::FSItemType itemTypeFromMode(std::uint32_t mode) noexcept;

/// The file-type bits of a mode of `type` (0 for unknown), the reverse of
/// `itemTypeFromMode`.
std::uint32_t modeFromItemType(FSKit::FSItemType type) noexcept;

/// Copies `attr` into `attributes`: uid, gid, permission bits, type, link
/// count, flags, size, file id (from `ino`), the access, modify, change and
/// birth times, and the two fixed values (no limited extended attributes;
/// kernel-offloaded I/O inhibited). Blocks, rdev and blksize are not copied;
/// allocated size, parent id, backup and added time are left as they are.
/// An `ino` without item id throws (EIO) before anything is changed.
void apply(FSKit::FSItemAttributes& attributes, const ZKChannel::fuse_attr& attr);

/// For each attribute `request` marks valid among uid, gid, mode, flags,
/// size and the access, change, modify, birth and backup times: adds it to
/// the request's consumed attributes, copies its value into `record` and
/// ors in its FATTR_* bit. Nothing else of `record` is touched (a caller may
/// have set `fh` and FATTR_FH already); other attributes are neither sent
/// nor marked consumed.
void toFUSE(FSKit::FSItemSetAttributesRequest& request, ZKChannel::fuse_setattr_in& record);

}  // namespace ZKFSModule
