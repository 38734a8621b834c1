#pragma once
// `XPCArray`: the value-type view of an XPC array, the counterpart of
// `XPCDictionary`. Copies share the underlying array (like the object handle
// it wraps); one thread changes an array at a time.

#include <cstddef>
#include <string>

#include "Platform/Base/Fatal.h"
#include "Platform/XPC/Object.h"

namespace XPC {

class XPCArray {
public:
    /// A new empty array.
    XPCArray() : object_(Object::array()) {}
    /// Wraps `object`, which must be an array (a fatal stop otherwise).
    explicit XPCArray(Object object) : object_(std::move(object)) {
        if (!object_ || object_.type() != Type::array) {
            Base::fatalError("XPCArray made from an object that is not an array");
        }
    }

    /// The underlying XPC array object.
    const Object& object() const { return object_; }

    std::size_t count() const { return object_.count(); }
    /// The element at `index`; no object when out of range.
    Object operator[](std::size_t index) const { return object_.at(index); }
    void append(Object value) { object_.append(std::move(value)); }

    std::string description() const { return object_.description(); }

private:
    Object object_;
};

}  // namespace XPC
