#pragma once
// `XPCDictionary`: the value-type view of an XPC dictionary that programs use
// to read and fill messages. Copies share the underlying dictionary (like the
// object handle it wraps).
//
// Typed access goes through `XPCDictionaryValue<T>`, which other parts of the
// system specialise for their own value types: `get<T>(key)` reads a value of
// type T (nothing when the key is missing or holds another kind), `set(key,
// value)` writes one, and writing an absent optional removes the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/XPC/Object.h"

namespace XPC {

/// Conversion between T and XPC objects:
///   static std::optional<T> read(const Object& object);  // object may be "no object"
///   static Object make(const T& value);                  // "no object" stores nothing
template <class T>
struct XPCDictionaryValue;

class XPCDictionary {
public:
    /// A new empty dictionary.
    XPCDictionary();
    /// Wraps `object`, which must be a dictionary (a fatal stop otherwise).
    explicit XPCDictionary(Object object);

    const Object& object() const { return object_; }

    /// The object under `key`; no object when absent.
    Object operator[](std::string_view key) const { return object_.get(key); }
    /// Sets `key`; no object removes it.
    void set(std::string_view key, Object value) { object_.set(key, std::move(value)); }
    void set(std::string_view key, const char* value) { set(key, Object::string(value)); }

    template <class T>
    std::optional<T> get(std::string_view key) const {
        return XPCDictionaryValue<T>::read(object_.get(key));
    }
    template <class T>
    void set(std::string_view key, const T& value) {
        set(key, XPCDictionaryValue<T>::make(value));
    }
    template <class T>
    void set(std::string_view key, const std::optional<T>& value) {
        set(key, value ? XPCDictionaryValue<T>::make(*value) : Object());
    }

    /// Sends `reply`'s entries back as the reply to this received request, on
    /// the connection it came from. Nothing happens when the request expects
    /// no reply.
    void reply(const XPCDictionary& reply) const;

    std::string description() const { return object_.description(); }

private:
    Object object_;
};

template <>
struct XPCDictionaryValue<Object> {
    static std::optional<Object> read(const Object& object) {
        return object ? std::optional(object) : std::nullopt;
    }
    static Object make(const Object& value) { return value; }
};

template <>
struct XPCDictionaryValue<std::string> {
    static std::optional<std::string> read(const Object& object) {
        const std::string* text = object.stringValue();
        return text ? std::optional(*text) : std::nullopt;
    }
    static Object make(const std::string& value) { return Object::string(value); }
};

template <>
struct XPCDictionaryValue<bool> {
    static std::optional<bool> read(const Object& object) { return object.boolValue(); }
    static Object make(bool value) { return Object::boolean(value); }
};

template <>
struct XPCDictionaryValue<std::int64_t> {
    static std::optional<std::int64_t> read(const Object& object) { return object.int64Value(); }
    static Object make(std::int64_t value) { return Object::int64(value); }
};

template <>
struct XPCDictionaryValue<std::uint64_t> {
    static std::optional<std::uint64_t> read(const Object& object) { return object.uint64Value(); }
    static Object make(std::uint64_t value) { return Object::uint64(value); }
};

template <>
struct XPCDictionaryValue<XPCDictionary> {
    static std::optional<XPCDictionary> read(const Object& object) {
        return object && object.type() == Type::dictionary ? std::optional(XPCDictionary(object)) : std::nullopt;
    }
    static Object make(const XPCDictionary& value) { return value.object(); }
};

}  // namespace XPC
