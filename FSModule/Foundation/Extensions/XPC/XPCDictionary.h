#pragma once
// Typed entries of an XPC dictionary: UUIDs, XPC arrays and file handles.
//
// Reading and writing go through the dictionary's own `get<T>(key)` and
// `set(key, value)` once the conversions below are visible:
//
//   auto volume = request.get<Foundation::UUID>("Volume");        // as: UUID
//   auto options = request.get<XPC::XPCArray>("Options");
//   reply.set("FileHandle", handle);                              // inferred
//   reply.set("FileHandle", std::optional<Handle>());             // removes the key
//
// `subscript<T>(dictionary, key)` and `subscript(dictionary, key)` name one
// entry for reading, writing and changing in place (read, change, write back).
//
// | type            | reading                                    | writing                               |
// |-----------------|--------------------------------------------|---------------------------------------|
// | XPCArray        | the array under the key; absent when the   | stores the array's own object         |
// |                 | key is absent or holds another kind        |                                       |
// | UUID            | the 16 bytes of the uuid object; absent    | a new uuid object of the 16 bytes     |
// |                 | when absent or of another kind             |                                       |
// | file handle     | a new handle on a duplicate of the carried | a new descriptor object holding its   |
// |                 | descriptor, closed when the handle goes;   | own duplicate; the caller's handle    |
// |                 | absent when absent or not duplicable       | stays open and stays the caller's     |
//
// Writing an absent value removes the key; so does writing a file handle that
// is null or already closed (there is no descriptor to store).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Foundation/FileHandle.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/XPCArray.h"
#include "Platform/XPC/XPCDictionary.h"

namespace XPC {

template <>
struct XPCDictionaryValue<XPCArray> {
    static std::optional<XPCArray> read(const Object& object);
    static Object make(const XPCArray& value) { return value.object(); }
};

template <>
struct XPCDictionaryValue<Foundation::UUID> {
    static std::optional<Foundation::UUID> read(const Object& object);
    static Object make(const Foundation::UUID& value) { return Object::uuid(value.bytes()); }
};

template <>
struct XPCDictionaryValue<std::shared_ptr<Foundation::FileHandle>> {
    static std::optional<std::shared_ptr<Foundation::FileHandle>> read(const Object& object);
    static Object make(const std::shared_ptr<Foundation::FileHandle>& value);
};

}  // namespace XPC

namespace ZKFoundation {

/// One entry of a dictionary, read and written as T. Holds a copy of the
/// dictionary, which shares the underlying one.
template <class T>
class XPCDictionaryEntry {
public:
    XPCDictionaryEntry(XPC::XPCDictionary dictionary, std::string key)
        : dictionary_(std::move(dictionary)), key_(std::move(key)) {}

    std::optional<T> get() const { return dictionary_.get<T>(key_); }
    operator std::optional<T>() const { return get(); }

    /// Writes `value`; an absent value removes the key.
    XPCDictionaryEntry& operator=(const std::optional<T>& value) {
        dictionary_.set(key_, value);
        return *this;
    }
    XPCDictionaryEntry& operator=(const T& value) {
        dictionary_.set(key_, value);
        return *this;
    }

    /// Reads the value, lets `change(std::optional<T>&)` change it, and
    /// writes the result back. Nothing is written when `change` throws.
    template <class Change>
    void modify(Change&& change) {
        std::optional<T> value = get();
        std::forward<Change>(change)(value);
        *this = value;
    }

private:
    XPC::XPCDictionary dictionary_;
    std::string key_;
};

/// The entry `key` of `dictionary` with the value type given.
template <class T>
XPCDictionaryEntry<T> subscript(XPC::XPCDictionary dictionary, std::string_view key) {
    return XPCDictionaryEntry<T>(std::move(dictionary), std::string(key));
}

/// The entry `key` of `dictionary` with the value type inferred from use:
/// `std::optional<Foundation::UUID> volume = subscript(request, "Volume");`
/// or `subscript(reply, "FileHandle") = handle;`.
class XPCDictionarySubscript {
public:
    XPCDictionarySubscript(XPC::XPCDictionary dictionary, std::string key)
        : dictionary_(std::move(dictionary)), key_(std::move(key)) {}

    template <class T>
    operator std::optional<T>() const {
        return dictionary_.get<T>(key_);
    }

    template <class T>
    XPCDictionarySubscript& operator=(const std::optional<T>& value) {
        dictionary_.set(key_, value);
        return *this;
    }
    template <class T>
    XPCDictionarySubscript& operator=(const T& value) {
        dictionary_.set(key_, value);
        return *this;
    }

private:
    XPC::XPCDictionary dictionary_;
    std::string key_;
};

inline XPCDictionarySubscript subscript(XPC::XPCDictionary dictionary, std::string_view key) {
    return XPCDictionarySubscript(std::move(dictionary), std::string(key));
}

}  // namespace ZKFoundation
