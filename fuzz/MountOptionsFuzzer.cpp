// Feeds arbitrary "-o" arguments through the mount helper's option parsing
// and value extraction, then converts the values as the helper would.

#include "Support/FileSystemBundle/Mounter/mount_options.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    int mntflags = 0;
    uint64_t altflags = 0;

    // Arguments are separated by zero bytes, as they arrive in argv.
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        std::string argument = input.substr(start, end - start);
        getmntopts(argument.c_str(), mopts, &mntflags, &altflags);
        fuse_extract_mvals(argument.c_str(), altflags);

        std::string copy = argument;
        fuse_unescape_value(copy.data());
        if (std::strlen(copy.c_str()) > argument.size()) std::abort();
        start = end + 1;
    }

    for (struct mntval *mv = mvals; mv->mv_mntflag != 0; ++mv) {
        if (mv->mv_value != nullptr && std::strlen(mv->mv_value) > size) std::abort();
        (void)mv->mv_converter(mv->mv_target, mv->mv_value, mv->mv_fallback);
    }
    fuse_reset_mvals();
    return 0;
}
