#pragma once
// Table-driven parsing of "-o" mount options.

#include <cstdint>

struct mntopt {
    const char *m_option;  // option name; a name that takes a value ends with "="
    int m_inverse;         // 1: the "no" form sets the flag, 0: the plain name does
    uint64_t m_flag;       // the flag bit(s)
    int m_altloc;          // 0: mount(2) flags, 1: the 64-bit FUSE option flags
};

// Parses one comma-separated option text against `table` (ended by a row
// whose m_option is null) and accumulates into `mntflags` and `altflags`.
// For each option a leading "no" marks the negative form and is removed; the
// remaining name selects the rows of that name (a row "name=" matches
// "name=value"). A row's flag is set when the option's form (negative or
// not) equals the row's m_inverse and cleared otherwise.
//
// Every row that matches takes effect, not only the first ("nobrowse" sets
// both "browse" rows). Names compare exactly (case matters, no white space is
// removed). An option that no row names is ignored: the FUSE library passes
// options that are only meant for itself ("noalerts", for example).
void getmntopts(const char *options, const struct mntopt *table, int *mntflags, uint64_t *altflags);
