/*
 * Turns one comma-separated option text into flag bits by comparing each option with every row of
 * the caller's table. Nothing is reset first, so several calls add up, and a later option
 * overrides an earlier one that touches the same bits.
 */
#include "Support/FileSystemBundle/Mounter/mntopts.h"

#include <cstring>

namespace {

// Whether the row names this option: "name" exactly, or "name=" followed by
// a value.
bool matches(const char *row, const char *option, size_t length) {
    size_t rowLength = std::strlen(row);
    if (rowLength > 0 && row[rowLength - 1] == '=') {
        // For the row "fsid=", both "fsid=5" and "fsid=" with an empty value match, while a bare
        // "fsid" is too short.
        return length >= rowLength && std::strncmp(row, option, rowLength) == 0;
    }
    return length == rowLength && std::strncmp(row, option, length) == 0;
}

}  // namespace

void getmntopts(const char *options, const struct mntopt *table, int *mntflags, uint64_t *altflags) {
    if (options == nullptr) return;
    const char *cursor = options;
    while (true) {
        const char *end = std::strchr(cursor, ',');
        size_t length = end ? size_t(end - cursor) : std::strlen(cursor);
        const char *name = cursor;
        int negative = 0;
        if (length >= 2 && name[0] == 'n' && name[1] == 'o') {
            negative = 1;
            name += 2;
            length -= 2;
        }
        for (const struct mntopt *row = table; row->m_option != nullptr; ++row) {
            if (!matches(row->m_option, name, length)) continue;
            // With the mount table, "ro" sets 0x1, "rw" clears it because its m_inverse is 1, and
            // "norw" sets it again.
            bool set = negative == row->m_inverse;
            if (row->m_altloc) {
                if (set) *altflags |= row->m_flag;
                else *altflags &= ~row->m_flag;
            } else {
                int flag = static_cast<int>(row->m_flag);
                if (set) *mntflags |= flag;
                else *mntflags &= ~flag;
            }
        }
        if (end == nullptr) break;
        cursor = end + 1;
    }
}
