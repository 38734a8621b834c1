/*
 * Gives a name's text form by checking its stored bytes and copying them unchanged.
 */
#include "Platform/FSKit/FSFileName.h"

#include "Platform/Foundation/Text.h"

namespace FSKit {

std::optional<std::string> FSFileName::string() const {
    if (!Foundation::isValidUTF8(bytes_)) {
        return std::nullopt;
    }
    return bytes_;
}

}  // namespace FSKit
