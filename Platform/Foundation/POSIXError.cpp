#include "Platform/Foundation/POSIXError.h"

#include <cstring>

#include "Platform/Foundation/SharedFailures.h"

namespace Foundation {

namespace {

const SharedFailures& sharedFailures() {
    // Made once and never destroyed: a thread still holding one of them
    // while the process exits must not see it freed under it.
    static const SharedFailures& failures =
        *new SharedFailures([](int code) { return std::make_exception_ptr(POSIXError(code)); });
    return failures;
}

}  // namespace

std::exception_ptr POSIXError::shared(int code) { return sharedFailures().failure(code); }

std::optional<int> POSIXError::sharedCode(const std::exception_ptr& failure) {
    return sharedFailures().codeOf(failure);
}

const char* POSIXError::what() const noexcept {
    // The static description, unlike strerror's text, is safe from any thread.
    const char* description = ::strerrordesc_np(code_);
    return description != nullptr ? description : "Unknown error";
}

}  // namespace Foundation
