#pragma once
// Decoding records from a property list, as the platform's property-list
// decoder does: parse the data, then take each required key and its value of
// the expected type, failing with `DecodingError`. Keys a record does not ask
// for are ignored.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Foundation {

class DecodingError : public std::exception {
public:
    enum class Kind {
        dataCorrupted,  ///< the data is not a property list
        keyNotFound,    ///< a required key is missing (see `key()`)
        typeMismatch,   ///< a value is not of the type asked for
    };

    static DecodingError dataCorrupted() { return DecodingError(Kind::dataCorrupted, {}); }
    static DecodingError keyNotFound(std::string key) { return DecodingError(Kind::keyNotFound, std::move(key)); }
    static DecodingError typeMismatch() { return DecodingError(Kind::typeMismatch, {}); }

    Kind kind() const { return kind_; }
    /// The missing key of `keyNotFound`; empty otherwise.
    const std::string& key() const { return key_; }
    const char* what() const noexcept override;

    friend bool operator==(const DecodingError& left, const DecodingError& right) {
        return left.kind_ == right.kind_ && left.key_ == right.key_;
    }

private:
    DecodingError(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}

    Kind kind_;
    std::string key_;
};

/// One value of a parsed property list. Copies share the parsed list, which
/// lives as long as any of them.
class PropertyListValue {
public:
    /// Parses `data`, an XML or binary property list; throws
    /// `DecodingError::dataCorrupted` when it is neither.
    static PropertyListValue parse(std::span<const std::uint8_t> data);

    /// The value under `key` of this dictionary. Throws `keyNotFound(key)` when
    /// there is none, `typeMismatch` when this is not a dictionary.
    PropertyListValue operator[](std::string_view key) const;

    /// This string; throws `typeMismatch` for any other value.
    std::string string() const;

    /// The elements of this array, in order; throws `typeMismatch` for any
    /// other value.
    std::vector<PropertyListValue> array() const;

    /// The entries of this dictionary, in key order; throws `typeMismatch` for
    /// any other value.
    std::vector<std::pair<std::string, PropertyListValue>> dictionary() const;

private:
    PropertyListValue(std::shared_ptr<void> root, void* node) : root_(std::move(root)), node_(node) {}

    std::shared_ptr<void> root_;  // owns the whole parsed list
    void* node_;                  // this value inside it
};

}  // namespace Foundation
