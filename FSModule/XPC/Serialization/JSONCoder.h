#pragma once
// The JSON coders of the route protocol. A value crosses the wire as the
// bytes of its JSON text inside an XPC data object; top-level fragments (a
// bare string, number or boolean) are allowed.
//
// A type is JSON-codable when nlohmann::json can be made from it and read
// back into it (the library's own types, or a type with `to_json` and
// `from_json`). XPC objects are never JSON-codable: routes carry them raw.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>

#include "FSModule/Foundation/CaseError.h"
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
    class Error final : public ZKFoundation::CaseError<Error> {
    public:
        enum Case {
            /// The object is not XPC data.
            nonDecodableType,
        };
        static constexpr int caseCount = 1;
        static constexpr std::string_view domain = "ZKXPC.JSONDecoder.Error";
        static constexpr std::string_view description = " \"(null)\"";

        Error(Case value) noexcept : CaseError(value) {}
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
