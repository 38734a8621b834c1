/*
 * Checks a lock-guarded value box. Changes made by a body that throws persist, the stored object
 * is used in place, and once unwrap has moved it out, a further withLock or unwrap ends the
 * process.
 */
#include "FSModule/Foundation/Concurrency/Protected.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace ZKFoundation {
namespace {

TEST(Protected, BodyChangesStayWhenItThrows) {
    Protected<int> box(1);
    EXPECT_THROW(box.withLock([](int& v) {
        v = 7;
        throw std::runtime_error("body");
    }),
                 std::runtime_error);
    // Getting in again also needs the lock to have been released when the exception left the first
    // body.
    EXPECT_EQ(box.withLock([](int& v) { return v; }), 7);
}

TEST(Protected, MoveOnlyValueIsUsedInPlaceAndMovedOut) {
    Protected<std::unique_ptr<int>> box(std::make_unique<int>(1));
    // Kept to show later that unwrap hands over this same allocation.
    int* const address = box.withLock([](auto& p) { return p.get(); });
    box.withLock([](auto& p) { *p = 5; });
    auto out = box.unwrap();
    EXPECT_EQ(out.get(), address);
    EXPECT_EQ(*out, 5);
}

TEST(ProtectedDeathTest, UseAfterUnwrapStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Protected<int> box(1);
            (void)box.unwrap();
            box.withLock([](int&) {});
        },
        "Fatal error: Protected value has been unwrapped");
    EXPECT_DEATH(
        {
            Protected<int> box(1);
            (void)box.unwrap();
            (void)box.unwrap();
        },
        "Fatal error: Protected value has been unwrapped");
}

}  // namespace
}  // namespace ZKFoundation
