/*
 * Fills a table with one exception pointer per errno value, then maps a code to its pointer by
 * index and a pointer back to its code by linear search.
 */
#include "Platform/Foundation/SharedFailures.h"

namespace Foundation {

SharedFailures::SharedFailures(Make make) : make_(make) {
    for (int code = 1; code < kCodes; ++code) {
        failures_[static_cast<std::size_t>(code)] = make_(code);
    }
}

std::exception_ptr SharedFailures::failure(int code) const {
    if (code < 1 || code >= kCodes) {
        // Made afresh on each call, so `codeOf` does not recognise it.
        return make_(code);
    }
    return failures_[static_cast<std::size_t>(code)];
}

std::optional<int> SharedFailures::codeOf(const std::exception_ptr& failure) const noexcept {
    if (!failure) {
        return std::nullopt;
    }
    for (int code = 1; code < kCodes; ++code) {
        // Compares identity, not content: a separately made exception for the same code does not
        // match.
        if (failures_[static_cast<std::size_t>(code)] == failure) {
            return code;
        }
    }
    return std::nullopt;
}

}  // namespace Foundation
