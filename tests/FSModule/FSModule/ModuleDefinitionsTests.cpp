// The module-wide definitions: the FUSE peer's requirement and the errors
// made from POSIX codes.

#include <gtest/gtest.h>

#include <cerrno>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Parameters.h"
#include "Platform/CodeSigning/Requirement.h"

namespace ZKFSModule {
namespace {

// Pins the requirement twice, as exact text and by evaluating the parsed form against sample
// identities, then checks that a POSIX code survives in an error both when returned and when
// caught as a std::exception.
TEST(Parameters, ThePeerRequirementAdmitsOnlyTheTeamsApplication) {
    const std::string& text = Parameters::peerCodeSigningRequirements();
    EXPECT_EQ(text,
              R"(anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL" and identifier "com.orvane.vornex.app")");
    const auto requirement = CodeSigning::Requirement::parse(text);
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(requirement->isSatisfied({"4RWN7XQ2PL", "com.orvane.vornex.app", true}));
    // Each refused identity differs from the accepted one in a single field, so every clause is
    // shown to matter by itself: here the anchor.
    EXPECT_FALSE(requirement->isSatisfied({"4RWN7XQ2PL", "com.orvane.vornex.app", false}));
    // The identifier must match whole; this one merely begins with the accepted one.
    EXPECT_FALSE(requirement->isSatisfied({"4RWN7XQ2PL", "com.orvane.vornex.app.fsmodule.vornex", true}));
    EXPECT_FALSE(requirement->isSatisfied({"OTHERTEAM0", "com.orvane.vornex.app", true}));
}

TEST(FSErrors, APOSIXCodeBecomesAnErrorOfThePOSIXDomainWithThatCode) {
    for (const int code : {ENOENT, EIO, ENXIO, ENOTSUP, EBADF, EACCES}) {
        const FSKit::Error error = fs_errorForPOSIXError(code);
        EXPECT_EQ(error.domain(), FSKit::Error::posixDomain);
        EXPECT_EQ(error.code(), code);
    }
    // Thrown, it reaches the host as that code.
    try {
        throw fs_errorForPOSIXError(ENOENT);
    } catch (const std::exception& thrown) {
        // The pointer form of the cast gives null for another type, so the assertion fails before
        // the dereference.
        const auto* error = dynamic_cast<const FSKit::Error*>(&thrown);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), 2);
        EXPECT_STREQ(thrown.what(), "Error Domain=NSPOSIXErrorDomain Code=2");
    }
    EXPECT_EQ(fs_errorForPOSIXError(EIO), FSKit::fs_errorForPOSIXError(EIO));
    // Both errors share the domain, so equality must also compare codes (5 and 6 on Linux).
    EXPECT_NE(fs_errorForPOSIXError(EIO), fs_errorForPOSIXError(ENXIO));
}

}  // namespace
}  // namespace ZKFSModule
