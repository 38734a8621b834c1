#pragma once
// How the module reports a failure it detects itself: as a host error made
// from a POSIX code. Every operation that reports a POSIX code makes its error
// here; other errors (channel, parse, volume errors) reach the host as they
// are.

#include "Platform/FSKit/Error.h"

namespace ZKFSModule {

/// The host's error of the POSIX domain for `code`, an errno value.
FSKit::Error fs_errorForPOSIXError(int code);

}  // namespace ZKFSModule
