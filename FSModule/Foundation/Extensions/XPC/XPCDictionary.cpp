#include "FSModule/Foundation/Extensions/XPC/XPCDictionary.h"

namespace XPC {

std::optional<XPCArray> XPCDictionaryValue<XPCArray>::read(const Object& object) {
    // Only an array reads as one: whatever else a peer put under the key is
    // treated as if the key were missing.
    if (!object || object.type() != Type::array) {
        return std::nullopt;
    }
    return XPCArray(object);
}

std::optional<Foundation::UUID> XPCDictionaryValue<Foundation::UUID>::read(const Object& object) {
    const UUIDBytes* bytes = object.uuidBytes();
    if (!bytes) {
        return std::nullopt;
    }
    return Foundation::UUID(*bytes);
}

std::optional<std::shared_ptr<Foundation::FileHandle>> XPCDictionaryValue<std::shared_ptr<Foundation::FileHandle>>::read(
    const Object& object) {
    const int fd = object.dupFileDescriptor();
    if (fd < 0) {
        return std::nullopt;
    }
    return std::make_shared<Foundation::FileHandle>(fd);
}

Object XPCDictionaryValue<std::shared_ptr<Foundation::FileHandle>>::make(
    const std::shared_ptr<Foundation::FileHandle>& value) {
    if (!value || value->fileDescriptor() < 0) {
        return Object();
    }
    return Object::fileDescriptor(value->fileDescriptor());
}

}  // namespace XPC
