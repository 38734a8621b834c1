#pragma once
// Blessing a privileged helper into the system launch domain.
//
// A program carries its helpers inside its bundle: the helper with label L
// is the executable `<helper directory>/L` (by default the bundle's
// "Library/LaunchServices" folder, next to the folder of the calling
// program's executable). Each helper embeds an information property list,
// whose "SMAuthorizedClients" array holds the code-signing requirements of
// the programs that may install it, and a launch property list whose "Label"
// is L (see `vornex_embed_bundle`).
//
// The calling program, in turn, lists the helpers it may install in its own
// information property list: "SMPrivilegedExecutables" maps each label to
// the code-signing requirement the helper must meet.
//
// `jobBless` refuses callers that are not privileged (effective user root,
// and a reference made by root), reads the helper (a regular file, opened
// without blocking and not through a symbolic link: anything else is
// `toolNotValid`), checks that the helper
// meets the caller's requirement for its label and that the caller's own
// code identity meets one of the helper's authorised-client requirements,
// then installs under the system root:
//
//   <root>/Library/PrivilegedHelperTools/L     the executable, mode 0544
//   <root>/Library/LaunchDaemons/L.plist       its launch property list, 0644
//
// both owned by root. Each file is written under a temporary name in its
// folder and renamed into place, so installing the same helper again replaces
// it in one step and no half-written file is ever found under its name.
// Folders are created (mode 0755) when missing; no path component below the
// root is followed through a symbolic link. Nothing is started: the system's
// service manager picks the job up from its property list.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ServiceManagement/Authorization.h"

namespace ServiceManagement {

enum class Domain { systemLaunchd };

/// Why a blessing failed.
class Error final : public std::exception {
public:
    enum Case {
        /// The files could not be installed; `number()` is the errno value.
        internalFailure,
        /// The caller meets none of the helper's authorised-client
        /// requirements, or the helper does not meet the caller's requirement.
        invalidSignature,
        /// The caller is not privileged.
        authorizationFailure,
        /// No usable helper under that label: a label that is no plain file
        /// name, a missing or unreadable executable, no authorised clients, or
        /// a label the caller does not list.
        toolNotValid,
        /// The helper embeds no launch property list.
        jobPlistNotFound,
        /// The launch property list does not parse or its "Label" is not the
        /// helper's label.
        invalidPlist,
    };

    Error(Case value, int number = 0) noexcept : case_(value), number_(number) {}
    Case value() const noexcept { return case_; }
    int number() const noexcept { return number_; }
    const char* what() const noexcept override;
    friend bool operator==(const Error& lhs, const Error& rhs) noexcept {
        return lhs.case_ == rhs.case_ && lhs.number_ == rhs.number_;
    }

private:
    Case case_;
    int number_;
};

/// Where helpers are installed: "/" unless set (tests use a directory of
/// their own). Process-wide; set it before blessing.
void setSystemRoot(std::string path);
std::string systemRoot();

/// Where the calling program's helpers are; nothing puts the default back.
void setHelperDirectory(std::optional<std::string> path);
std::string helperDirectory();

/// Installs the helper `label` into `domain`. True on success; false with
/// the failure in `error` (when given).
bool jobBless(Domain domain, std::string_view label, const AuthorizationRef& authorization, std::exception_ptr* error);

}  // namespace ServiceManagement
