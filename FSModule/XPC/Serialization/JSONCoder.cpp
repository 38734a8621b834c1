/*
 * Supplies the fixed `what()` text of the JSON decoder's error.
 */
#include "FSModule/XPC/Serialization/JSONCoder.h"

namespace ZKXPC {

const char* JSONDecoder::Error::what() const noexcept {
    return "Error Domain=ZKXPC.JSONDecoder.Error Code=0 \"(null)\"";
}

}  // namespace ZKXPC
