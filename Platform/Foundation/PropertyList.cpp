/*
 * Wraps libplist's node tree in values that can be copied and kept. Parsing yields the root value;
 * subscripting, `array()` and `dictionary()` then hand out values that pair a borrowed node
 * pointer with shared ownership of the whole tree, so a child stays usable after its parent value
 * is gone. Each accessor checks the node's type before reading it and throws a `DecodingError` on
 * a mismatch.
 */
#include "Platform/Foundation/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <map>

namespace Foundation {

const char* DecodingError::what() const noexcept {
    switch (kind_) {
    case Kind::dataCorrupted:
        return "The data is not a property list";
    case Kind::keyNotFound:
        return "A required key is missing";
    case Kind::typeMismatch:
        return "A value is not of the expected type";
    }
    return "Decoding failed";
}

PropertyListValue PropertyListValue::parse(std::span<const std::uint8_t> data) {
    // The parser takes a 32-bit length, so a larger size would be cut short by the cast below and
    // only part of the data read.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw DecodingError::dataCorrupted();
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &root);
    // `root` starts as null, so a parse that produced no tree is recognised here without looking
    // at the return value.
    if (root == nullptr) {
        throw DecodingError::dataCorrupted();
    }
    // Freeing the root frees every node below it, so the nodes handed out as children must not be
    // freed on their own.
    std::shared_ptr<void> owner(root, [](void* node) { plist_free(static_cast<plist_t>(node)); });
    return PropertyListValue(std::move(owner), root);
}

PropertyListValue PropertyListValue::operator[](std::string_view key) const {
    if (plist_get_node_type(node_) != PLIST_DICT) {
        throw DecodingError::typeMismatch();
    }
    // libplist wants a null-terminated key, which a string_view does not guarantee.
    const std::string name(key);
    plist_t item = plist_dict_get_item(node_, name.c_str());
    if (item == nullptr) {
        throw DecodingError::keyNotFound(name);
    }
    return PropertyListValue(root_, item);
}

std::string PropertyListValue::string() const {
    if (plist_get_node_type(node_) != PLIST_STRING) {
        throw DecodingError::typeMismatch();
    }
    char* value = nullptr;
    plist_get_string_val(node_, &value);
    std::string result(value != nullptr ? value : "");
    // The string is a copy allocated for the caller, already duplicated into `result`.
    std::free(value);
    return result;
}

std::vector<PropertyListValue> PropertyListValue::array() const {
    if (plist_get_node_type(node_) != PLIST_ARRAY) {
        throw DecodingError::typeMismatch();
    }
    const std::uint32_t count = plist_array_get_size(node_);
    std::vector<PropertyListValue> elements;
    elements.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        elements.push_back(PropertyListValue(root_, plist_array_get_item(node_, index)));
    }
    return elements;
}

std::vector<std::pair<std::string, PropertyListValue>> PropertyListValue::dictionary() const {
    if (plist_get_node_type(node_) != PLIST_DICT) {
        throw DecodingError::typeMismatch();
    }
    // The map gives the key order; a repeated key keeps its last value. `insert_or_assign` is used
    // because `operator[]` would need a default constructor, which the value type lacks.
    std::map<std::string, PropertyListValue> entries;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node_, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node_, iterator, &key, &value);
        // A null key marks the end of the entries.
        if (key == nullptr) {
            break;
        }
        if (value != nullptr) {
            entries.insert_or_assign(key, PropertyListValue(root_, value));
        }
        std::free(key);
    }
    std::free(iterator);
    return {entries.begin(), entries.end()};
}

}  // namespace Foundation
