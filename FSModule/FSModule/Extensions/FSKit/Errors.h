#pragma once
// How the module reports a failure it detects itself: as a host error made
// from a POSIX code. Every operation that reports a POSIX code makes its error
// here; other errors (channel, parse, volume errors) are handed to the reply
// handler as they are thrown, which bridges them (Platform/FSKit/Error.h): a
// module error type whose cases the host should tell apart derives from
// `FSKit::CustomError`.

#include "Platform/FSKit/Error.h"

namespace ZKFSModule {

/// The host's error of the POSIX domain for `code`, an errno value.
FSKit::Error fs_errorForPOSIXError(int code);

}  // namespace ZKFSModule
