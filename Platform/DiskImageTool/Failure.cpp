/*
 * Turns an errno value into the readable end of a `Failure` message.
 */
#include "Platform/DiskImageTool/Failure.h"

#include <cstring>

namespace DiskImageTool {

void failWithErrno(const std::string& what, int error) {
    throw Failure(what + ": " + std::strerror(error));
}

}  // namespace DiskImageTool
