// Shared POSIX failures: one per code, whose code is read back without a throw.

#include "Platform/Foundation/POSIXError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Foundation::POSIXError;

// The code `failure` carries, found by throwing it.
std::optional<int> thrownCode(const std::exception_ptr& failure) {
    try {
        // An exception_ptr gives no direct access to its object, so it is thrown again and caught
        // by type. A null pointer must not get here, since rethrowing it is undefined.
        std::rethrow_exception(failure);
    } catch (const POSIXError& error) {
        return error.code();
    } catch (...) {
        return std::nullopt;
    }
}

TEST(POSIXErrorShared, ASharedFailureIsOnePerCodeAndTellsItsCodeWithoutAThrow) {
    for (const int code : {EPERM, ENOENT, ENODATA, ENOTSUP, EHWPOISON}) {
        const std::exception_ptr failure = POSIXError::shared(code);
        EXPECT_EQ(POSIXError::sharedCode(failure), code);
        // Equality of exception_ptr means the same exception object, not an equal code, so a
        // second request has to return the very object of the first.
        EXPECT_EQ(failure, POSIXError::shared(code)) << code;
        EXPECT_EQ(thrownCode(failure), code);
    }
}

TEST(POSIXErrorShared, AnyOtherFailureIsNotReadButStillThrowsItsCode) {
    EXPECT_EQ(POSIXError::sharedCode(nullptr), std::nullopt);
    // Same type and code as a shared failure but a separate object, so it is not recognised. The
    // next line throws a bare int.
    EXPECT_EQ(POSIXError::sharedCode(std::make_exception_ptr(POSIXError(ENOENT))), std::nullopt);
    EXPECT_EQ(POSIXError::sharedCode(std::make_exception_ptr(ENOENT)), std::nullopt);
    // Outside errno's range a code gets a failure of its own, never a shared one.
    for (const int code : {0, -5, EHWPOISON + 1, 100000}) {
        const std::exception_ptr failure = POSIXError::shared(code);
        EXPECT_EQ(POSIXError::sharedCode(failure), std::nullopt) << code;
        EXPECT_EQ(thrownCode(failure), code);
    }
}

TEST(POSIXErrorShared, ThreadsMakingAndReadingTheFirstFailuresAtOnceAgree) {
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts and never resized, so the plain
    // increments need no lock. The joins come before the comparison reads them.
    std::vector<int> mismatches(8, 0);
    for (std::size_t index = 0; index < mismatches.size(); ++index) {
        threads.emplace_back([&mismatches, index] {
            for (int code = 1; code <= EHWPOISON; ++code) {
                const std::exception_ptr failure = POSIXError::shared(code);
                if (POSIXError::sharedCode(failure) != code || thrownCode(failure) != code) {
                    ++mismatches[index];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
