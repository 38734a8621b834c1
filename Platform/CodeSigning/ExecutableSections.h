#pragma once
// Reading the sections that the build embeds into each program's executable:
// its code identity, its information and launch property lists and the
// entitlements it was signed with (see
// `vornex_embed_bundle` in cmake/Vornex.cmake). The executable is read as a
// file, so the same code serves a process reading itself and a process
// reading a peer's executable through /proc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace CodeSigning {

inline constexpr std::string_view identitySection = ".vornex.identity";
inline constexpr std::string_view informationPropertyListSection = ".vornex.info_plist";
inline constexpr std::string_view launchPropertyListSection = ".vornex.launchd_plist";
inline constexpr std::string_view entitlementsPropertyListSection = ".vornex.entitlements_plist";

/// The bytes of the section called `name` of the ELF executable open on `fd`
/// (read with pread, the file offset is not used). Nothing when the file is
/// not a well-formed 64-bit ELF file of this machine's byte order, has no such
/// section, or the section is larger than `maximumSize`.
std::optional<std::vector<std::uint8_t>> readSection(int fd, std::string_view name, std::size_t maximumSize);

/// The bytes of the embedded property list in `section` (one of the three
/// above) of the executable open on `fd`, at most 1 MiB; nothing when there
/// is none. The one reader of those sections: parse what it returns with
/// `Foundation::PropertyListValue`.
std::optional<std::vector<std::uint8_t>> readPropertyListSection(int fd, std::string_view section);

}  // namespace CodeSigning
