/*
 * Builds the list of attached images as a libplist tree and returns it as XML text. Each image's
 * tree is built from the inside out, and every finished node is handed to its container, so the
 * root ends up owning everything and frees it on return.
 */
#include "Platform/DiskImageTool/PropertyList.h"

#include "Platform/DiskImageTool/Failure.h"

#include <plist/plist.h>

#include <memory>

namespace DiskImageTool {

namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Hands `child` over to the container it is added to.
plist_t adopt(Plist& child) {
    // The container frees its children, so the smart pointer must give the node up or it would be
    // freed twice.
    return child.release();
}

}  // namespace

std::string infoPropertyList(const std::vector<AttachedImage>& images) {
    Plist root(plist_new_dict());
    Plist list(plist_new_array());
    for (const AttachedImage& image : images) {
        Plist entity(plist_new_dict());
        Plist devEntry(plist_new_string(image.devEntry.c_str()));
        plist_dict_set_item(entity.get(), "dev-entry", adopt(devEntry));
        Plist entities(plist_new_array());
        plist_array_append_item(entities.get(), adopt(entity));
        Plist item(plist_new_dict());
        Plist imagePath(plist_new_string(image.imagePath.c_str()));
        plist_dict_set_item(item.get(), "image-path", adopt(imagePath));
        plist_dict_set_item(item.get(), "system-entities", adopt(entities));
        plist_array_append_item(list.get(), adopt(item));
    }
    plist_dict_set_item(root.get(), "images", adopt(list));

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) {
        throw Failure("cannot write the property list");
    }
    // Copied by length before the library's buffer is freed; the returned text is independent of
    // it.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

}  // namespace DiskImageTool
