// How thrown errors reach the host: the bridging table of Error.h.

#include "Platform/FSKit/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "Platform/Foundation/POSIXError.h"

namespace VolumeErrors {

// An error that does not choose its domain.
struct Plain : std::exception {};

// An error that does, with one code per case.
struct Chosen : std::exception, FSKit::CustomError {
    // The number passed in is also the code that errorCode() reports, so Chosen(2) must bridge to
    // code 2.
    explicit Chosen(int which) : which(which) {}
    std::string errorDomain() const override { return "Tests.Chosen"; }
    int errorCode() const override { return which; }
    int which;
};

}  // namespace VolumeErrors

namespace {

template <class E>
FSKit::Error bridged(E thrown) {
    // make_exception_ptr stores the object as type E, so each error has to be passed as its own
    // type. Passing it as a base would lose the name that its domain may come from.
    return FSKit::Error::bridging(std::make_exception_ptr(std::move(thrown)));
}

TEST(ErrorBridging, EachKindOfErrorReachesTheHostWithItsDocumentedDomainAndCode) {
    struct Case {
        const char* name;
        FSKit::Error bridged;
        FSKit::Error expected;
    };
    // Errors that carry a domain keep it and their code, even 100000, which is no errno. Other
    // exceptions take their C++ type name as the domain with code 1, and a thrown int has no
    // usable type, so it gets the unknown domain.
    const Case cases[] = {
        {"POSIX-domain error", bridged(FSKit::fs_errorForPOSIXError(ENOENT)), FSKit::Error("NSPOSIXErrorDomain", 2)},
        {"error of another domain", bridged(FSKit::Error("Some.Domain", 7)), FSKit::Error("Some.Domain", 7)},
        {"Foundation POSIX error", bridged(Foundation::POSIXError(ENXIO)), FSKit::Error("NSPOSIXErrorDomain", ENXIO)},
        {"shared Foundation POSIX error", FSKit::Error::bridging(Foundation::POSIXError::shared(ENODATA)),
         FSKit::Error("NSPOSIXErrorDomain", ENODATA)},
        {"shared POSIX-domain error", FSKit::Error::bridging(FSKit::Error::sharedPOSIX(EEXIST)),
         FSKit::Error("NSPOSIXErrorDomain", EEXIST)},
        {"POSIX-domain error of a code out of range", FSKit::Error::bridging(FSKit::Error::sharedPOSIX(100000)),
         FSKit::Error("NSPOSIXErrorDomain", 100000)},
        {"custom error, first case", bridged(VolumeErrors::Chosen(0)), FSKit::Error("Tests.Chosen", 0)},
        {"custom error, third case", bridged(VolumeErrors::Chosen(2)), FSKit::Error("Tests.Chosen", 2)},
        {"plain exception", bridged(VolumeErrors::Plain()), FSKit::Error("VolumeErrors::Plain", 1)},
        {"standard exception", bridged(std::runtime_error("text is dropped")), FSKit::Error("std::runtime_error", 1)},
        {"not an exception", bridged(42), FSKit::Error(FSKit::Error::unknownDomain, 1)},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.bridged, test.expected)
            << test.name << ": " << test.bridged.what() << " instead of " << test.expected.what();
    }
}

TEST(ErrorBridging, ASharedPOSIXDomainErrorIsOnePerCodeAndThrowsAsAnError) {
    for (const int code : {ENOENT, ENODATA, ENOTSUP}) {
        const std::exception_ptr failure = FSKit::Error::sharedPOSIX(code);
        // Exception pointers are equal only when they refer to the same object, so this fails if a
        // second call makes a new error, even one with an equal code.
        EXPECT_EQ(failure, FSKit::Error::sharedPOSIX(code));
        try {
            std::rethrow_exception(failure);
        } catch (const FSKit::Error& error) {
            EXPECT_EQ(error, FSKit::fs_errorForPOSIXError(code));
        } catch (...) {
            // Catching everything here lets the loop go on to the remaining codes after a wrong
            // type.
            ADD_FAILURE() << code << " was not thrown as an Error";
        }
    }
}

TEST(ErrorBridging, ThrownAsItsBaseTheDynamicTypeStillNamesTheDomain) {
    const std::exception_ptr error = [] {
        try {
            throw VolumeErrors::Plain();
        } catch (const std::exception&) {
            // The handler names only the base, but current_exception still refers to the whole
            // Plain object. Bridging must therefore look at the dynamic type, not the type it was
            // caught as.
            return std::current_exception();
        }
    }();
    EXPECT_EQ(FSKit::Error::bridging(error).domain(), "VolumeErrors::Plain");
}

}  // namespace
