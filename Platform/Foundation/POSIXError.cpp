#include "Platform/Foundation/POSIXError.h"

#include <cstring>

namespace Foundation {

const char* POSIXError::what() const noexcept {
    // The static description, unlike strerror's text, is safe from any thread.
    const char* description = ::strerrordesc_np(code_);
    return description != nullptr ? description : "Unknown error";
}

}  // namespace Foundation
