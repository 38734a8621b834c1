/*
 * Walks the argument list once and applies an option as soon as it is read, except for owner
 * trust, which waits until the whole list has been seen. A false result therefore leaves earlier
 * options in effect.
 */
#include "FSModule/XPC/ServiceOptions.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <system_error>

#include "Platform/CodeSigning/Identity.h"
#include "Platform/XPC/Connection.h"

namespace ZKXPC {

bool applyServiceOptions(int argc, char** argv, std::initializer_list<ServiceOption> ownOptions,
                         bool allowTrustOwner) {
    bool directorySet = false;
    bool trustOwner = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const bool hasValue = i + 1 < argc;
        // Where the flag is not allowed it falls through and is treated like an option that needs
        // a value.
        if (option == "--trust-owner" && allowTrustOwner) {
            trustOwner = true;
            continue;
        }
        if (!hasValue) {
            return false;
        }
        if (option == "--service-directory") {
            XPC::setServiceDirectory(argv[++i]);
            directorySet = true;
            continue;
        }
        bool known = false;
        for (const auto& own : ownOptions) {
            if (option == own.name) {
                own.apply(argv[++i]);
                known = true;
                break;
            }
        }
        if (!known) {
            return false;
        }
    }
    // Checked after the loop so that the two options may come in either order.
    if (trustOwner) {
        if (!directorySet) {
            return false;
        }
        CodeSigning::setTrustedOwner(geteuid());
    }
    return true;
}

std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text, std::chrono::milliseconds most) {
    std::int64_t milliseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    // With `most` at 1000, "250" gives 250, while "0", "1001", "5s" and "+5" give nothing;
    // `from_chars` takes no plus sign.
    if (error != std::errc() || end != text.data() + text.size() || milliseconds < 1 || milliseconds > most.count()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace ZKXPC
