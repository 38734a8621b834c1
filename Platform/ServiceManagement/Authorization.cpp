/*
 * Makes an authorization reference that records the effective user the calling process has now.
 */
#include "Platform/ServiceManagement/Authorization.h"

#include <unistd.h>

namespace ServiceManagement {

OSStatus authorizationCreate(AuthorizationRef& authorization) {
    authorization = std::make_shared<const Authorization>(geteuid());
    return errAuthorizationSuccess;
}

}  // namespace ServiceManagement
