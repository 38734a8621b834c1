#pragma once
// The two coders that decouple the route protocol from its encoding: an
// encoder turns a value into an XPC object, a decoder turns an XPC object back
// into a value of the type asked for. Both fail by throwing the coder's own
// errors. The route server and client use the JSON coders (JSONCoder.h); the
// concepts say what any coder must offer.

#include <concepts>

#include "Platform/XPC/Object.h"

namespace ZKXPC {

/// `encoder.encode(value)` returns an XPC object or throws.
template <class Coder, class Value>
concept XPCEncoder = requires(const Coder& encoder, const Value& value) {
    { encoder.encode(value) } -> std::same_as<XPC::Object>;
};

/// `decoder.template decode<Value>(object)` returns a Value or throws;
/// `decoder.decode(object, value)` is the same with the wanted type taken from
/// the caller's variable.
template <class Coder, class Value>
concept XPCDecoder = requires(const Coder& decoder, const XPC::Object& object, Value& value) {
    { decoder.template decode<Value>(object) } -> std::same_as<Value>;
    decoder.decode(object, value);
};

}  // namespace ZKXPC
