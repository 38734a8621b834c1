/*
 * Finds a named section in a 64-bit ELF file and returns a copy of its bytes. The path runs from
 * the file header to the section table, then to the table of names, and last to the section's
 * contents. Offsets and sizes come from the file itself, so each range is checked against the file
 * size before it is read.
 */
#include "Platform/CodeSigning/ExecutableSections.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace CodeSigning {

namespace {

// pread may return fewer bytes than asked, so the loop goes on until the range is complete. An
// interrupted call is repeated; end of file or another error fails, perhaps with the buffer partly
// filled.
bool readExactly(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t count = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

// True when [offset, offset + size) lies inside a file of `fileSize` bytes.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    // Subtracting after the first test avoids the overflow that offset + size could have. In a
    // file of 100 bytes, offset 90 leaves room for 10, so size 11 does not fit.
    return offset <= fileSize && size <= fileSize - offset;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> readPropertyListSection(int fd, std::string_view section) {
    constexpr std::size_t maximumPropertyListSize = 1 << 20;
    auto bytes = readSection(fd, section, maximumPropertyListSize);
    // An empty section counts as absent here, while readSection returns an empty vector for it.
    if (bytes && bytes->empty()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readSection(int fd, std::string_view name, std::size_t maximumSize) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);

    Elf64_Ehdr header;
    if (!readExactly(fd, &header, sizeof header, 0)) {
        return std::nullopt;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned char byteOrder = ELFDATA2LSB;
#else
    constexpr unsigned char byteOrder = ELFDATA2MSB;
#endif
    // The entry size must match because the table is read straight into Elf64_Shdr objects, and
    // the name table's index must be in range before it is used as a subscript.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != byteOrder || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum ||
        !fits(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), fileSize)) {
        return std::nullopt;
    }

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readExactly(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
        return std::nullopt;
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || !fits(names.sh_offset, names.sh_size, fileSize) ||
        names.sh_size > (1u << 20)) {
        return std::nullopt;
    }
    std::string nameTable(names.sh_size, '\0');
    if (!readExactly(fd, nameTable.data(), nameTable.size(), names.sh_offset)) {
        return std::nullopt;
    }

    for (const Elf64_Shdr& section : sections) {
        // A name offset beyond the table skips this section only; the search goes on.
        if (section.sh_name >= nameTable.size()) {
            continue;
        }
        const char* sectionName = nameTable.c_str() + section.sh_name;
        const std::size_t nameLength = strnlen(sectionName, nameTable.size() - section.sh_name);
        if (std::string_view(sectionName, nameLength) != name) {
            continue;
        }
        // The first section with the name decides: if it is unsuitable, no later one of the same
        // name is tried.
        if (section.sh_type != SHT_PROGBITS || section.sh_size > maximumSize ||
            !fits(section.sh_offset, section.sh_size, fileSize)) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(section.sh_size);
        if (!bytes.empty() && !readExactly(fd, bytes.data(), bytes.size(), section.sh_offset)) {
            return std::nullopt;
        }
        return bytes;
    }
    return std::nullopt;
}

}  // namespace CodeSigning
