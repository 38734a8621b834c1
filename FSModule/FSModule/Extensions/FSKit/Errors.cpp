/*
 * Passes the code on; without `FSKit::` the call would recurse.
 */
#include "FSModule/FSModule/Extensions/FSKit/Errors.h"

namespace ZKFSModule {

FSKit::Error fs_errorForPOSIXError(int code) {
    return FSKit::fs_errorForPOSIXError(code);
}

}  // namespace ZKFSModule
