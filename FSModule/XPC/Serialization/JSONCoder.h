#pragma once
// The JSON coders of the route protocol. A value crosses the wire as the
// bytes of its JSON text inside an XPC data object; top-level fragments (a
// bare string, number or boolean) are allowed.
//
// A type is JSON-codable when nlohmann::json can be made from it and read
// back into it (the library's own types, or a type with `to_json` and
// `from_json`). XPC objects are never JSON-codable: routes carry them raw.

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <type_traits>

#include "FSModule/XPC/Serialization/XPCCoder.h"
#include "Platform/XPC/Object.h"

namespace ZKXPC {

template <class T>
concept JSONEncodable = !std::is_same_v<std::remove_cv_t<T>, XPC::Object> && std::is_constructible_v<nlohmann::json, const T&>;

template <class T>
concept JSONDecodable = !std::is_same_v<std::remove_cv_t<T>, XPC::Object> && std::is_default_constructible_v<T> &&
                        requires(const nlohmann::json& json, T& value) { json.get_to(value); };

template <class T>
concept JSONCodable = JSONEncodable<T> && JSONDecodable<T>;

class JSONEncoder {
public:
    /// The JSON text of `value` in a new XPC data object (one copy of the
    /// bytes). Throws nlohmann::json's own error when the value has no JSON
    /// form (text that is not UTF-8).
    template <JSONEncodable T>
    XPC::Object encode(const T& value) const {
        const std::string text = nlohmann::json(value).dump();
        return XPC::Object::data(text.data(), text.size());
    }
};

class JSONDecoder {
public:
    class Error final : public std::exception {
    public:
        enum Case {
            /// The object is not XPC data.
            nonDecodableType,
        };
        Error(Case value) noexcept : case_(value) {}
        Case value() const noexcept { return case_; }
        const char* what() const noexcept override;
        friend bool operator==(const Error& lhs, const Error& rhs) noexcept { return lhs.case_ == rhs.case_; }

    private:
        Case case_;
    };

    /// The value whose JSON text `object` holds, read in place from the data
    /// object's bytes (no copy of them). Throws `Error::nonDecodableType` for
    /// anything but XPC data (also for "no object"), and nlohmann::json's own
    /// errors for text that is not JSON or does not fit `T`.
    template <JSONDecodable T>
    T decode(const XPC::Object& object) const {
        T value{};
        decode(object, value);
        return value;
    }

    /// The same, with the wanted type taken from `value`.
    template <JSONDecodable T>
    void decode(const XPC::Object& object, T& value) const {
        const auto bytes = object ? object.dataBytes() : std::nullopt;
        if (!bytes) {
            throw Error(Error::nonDecodableType);
        }
        nlohmann::json::parse(bytes->data(), bytes->data() + bytes->size()).get_to(value);
    }
};

static_assert(XPCEncoder<JSONEncoder, bool>);
static_assert(XPCDecoder<JSONDecoder, std::string>);

}  // namespace ZKXPC

template <>
struct std::hash<ZKXPC::JSONDecoder::Error> {
    std::size_t operator()(const ZKXPC::JSONDecoder::Error& error) const noexcept {
        return std::hash<int>()(error.value());
    }
};
