#pragma once
// The property list that "info -plist" prints, written with libplist.

#include <string>
#include <vector>

namespace DiskImageTool {

struct AttachedImage {
    std::string imagePath;  ///< "image-path"
    std::string devEntry;   ///< "dev-entry" of the image's one system entity
};

/// The XML property list {"images": [{"image-path": ..., "system-entities":
/// [{"dev-entry": ...}]}, ...]} for `images`, in their order.
std::string infoPropertyList(const std::vector<AttachedImage>& images);

}  // namespace DiskImageTool
