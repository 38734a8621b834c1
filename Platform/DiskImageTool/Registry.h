#pragma once
// The tool's own record of the devices it has attached.
//
// One file per device, named like the device ("disk3"), in the state directory
// ".vornex-hdiutil" inside the device directory. Keeping the state beside the
// nodes gives both the same lifetime: on a real system /dev and the loop
// devices are both gone after a restart, and a test's temporary device
// directory takes its records with it. The state directory is root's alone
// (mode 0700) and is refused when it is anything else (a link, another owner,
// open to group or others).
//
// Each record names the loop device and the identity of the image file the loop
// device was bound to (device and inode numbers as the loop driver reports
// them), so a later command can tell whether the loop device is still ours or
// has been freed, or freed and bound again by someone else.
//
// Every command holds a lock on the state directory for its whole run
// (exclusive for attach and detach, shared for info), so invocations from
// parallel daemon requests never pick the same name or see half a change.

#include "Platform/DiskImageTool/DeviceDirectory.h"
#include "Platform/DiskImageTool/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DiskImageTool {

struct Record {
    unsigned number = 0;          ///< N of the device name diskN
    dev_t device = 0;             ///< the loop device's number
    std::uint64_t imageDevice = 0;  ///< the image file's device number, as the loop driver reports it
    std::uint64_t imageInode = 0;   ///< the image file's inode number, as the loop driver reports it
    std::string imagePath;        ///< absolute path of the image as it was attached

    bool operator==(const Record&) const = default;
};

/// The file contents for `record` (the number is the file's name, not stored).
std::string encodeRecord(const Record& record);

/// The record stored as `contents` under the name of device `number`; nothing
/// when the contents are not a well-formed record.
std::optional<Record> parseRecord(unsigned number, std::string_view contents);

class Registry {
public:
    static constexpr const char* directoryName = ".vornex-hdiutil";

    enum class Access { shared, exclusive };

    /// Opens and locks the state directory of `devices`, making it when `create`
    /// is set; nothing when it does not exist and `create` is not set. Waits for
    /// the lock; throws `Failure` when the directory is refused.
    static std::optional<Registry> open(const DeviceDirectory& devices, Access access, bool create);

    /// The record of device `number`, if there is one; a record file that
    /// cannot be parsed is an error.
    std::optional<Record> find(unsigned number) const;

    /// Every record, in ascending device number.
    std::vector<Record> all() const;

    /// Stores `record`, replacing any earlier record of its number. Needs the
    /// exclusive lock.
    void add(const Record& record) const;

    /// Deletes the record of device `number` if there is one. Needs the
    /// exclusive lock.
    void remove(unsigned number) const;

private:
    explicit Registry(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;  // the state directory; its flock is the registry lock
};

}  // namespace DiskImageTool
