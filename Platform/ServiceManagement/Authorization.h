#pragma once
// Authorization references: what a program hands to the blessing call to
// show that it may install privileged helpers. A reference records the
// credentials of the process that made it; the blessing call admits it only
// while that process is privileged (see ServiceManagement.h).

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace ServiceManagement {

using OSStatus = std::int32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;

class Authorization {
public:
    explicit Authorization(uid_t effectiveUser) : effectiveUser_(effectiveUser) {}
    /// The effective user of the process when it made the reference.
    uid_t effectiveUser() const { return effectiveUser_; }

private:
    uid_t effectiveUser_;
};

using AuthorizationRef = std::shared_ptr<const Authorization>;

/// Makes a reference with no rights, no environment and default flags into
/// `authorization`; returns `errAuthorizationSuccess`, or another status (and
/// leaves `authorization` alone) when none can be made.
OSStatus authorizationCreate(AuthorizationRef& authorization);

}  // namespace ServiceManagement
