#include "Platform/FSKit/Error.h"

namespace FSKit {

Error::Error(std::string_view domain, int code)
    : domain_(domain), code_(code),
      description_("Error Domain=" + domain_ + " Code=" + std::to_string(code)) {}

Error fs_errorForPOSIXError(int code) {
    return Error(Error::posixDomain, code);
}

}  // namespace FSKit
