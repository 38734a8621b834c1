#pragma once
// The property lists each program carries in its own executable (embedded at
// build time by `vornex_embed_bundle`): the information property list (bundle
// identifier, "CFBundleVersion", ...), the launch property list and the
// entitlements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace XPC {

enum class EmbeddedPropertyList { information, launch, entitlements };

/// The text under `key` in this program's information property list; nothing
/// when the program has no list, the key is missing or its value is not text.
std::optional<std::string> mainBundleInfoString(std::string_view key);

/// The raw bytes of a property list embedded in the executable at `path`;
/// nothing when it cannot be read or carries no such list.
std::optional<std::vector<std::uint8_t>> embeddedPropertyList(const std::string& path, EmbeddedPropertyList which);

}  // namespace XPC
