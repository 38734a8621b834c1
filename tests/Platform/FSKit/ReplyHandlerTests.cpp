// Reply handlers: the outcome reaches the host once, from any thread; a
// handler that is dropped or called twice stops the process, naming the
// operation.

#include "Platform/FSKit/ReplyHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Platform/Foundation/POSIXError.h"

namespace {

using FSKit::Error;
using FSKit::ReplyHandler;

// Records what the host receives.
template <class T>
struct Host {
    // Empty until a reply arrives, which tells a missing reply from a failed one.
    std::optional<typename ReplyHandler<T>::Outcome> outcome;
    int calls = 0;

    // The handler keeps a pointer to this Host, so the Host must stay in place and outlive every
    // copy that may still be called.
    ReplyHandler<T> handler(std::string operation = "operation") {
        return ReplyHandler<T>(std::move(operation), [this](typename ReplyHandler<T>::Outcome received) {
            ++calls;
            outcome.emplace(std::move(received));
        });
    }
    // Null both before a reply and after a success; a test that expects a failure checks for null
    // before dereferencing.
    const Error* error() const { return outcome ? outcome->failureValue() : nullptr; }
};

TEST(ReplyHandler, ValuesAndErrorsReachTheHost) {
    Host<int> value;
    value.handler().succeed(7);
    ASSERT_EQ(value.calls, 1);
    EXPECT_EQ(*value.outcome->successValue(), 7);

    Host<void> none;
    none.handler().succeed();
    ASSERT_EQ(none.calls, 1);
    EXPECT_TRUE(none.outcome->isSuccess());

    Host<int> failed;
    failed.handler().fail(FSKit::fs_errorForPOSIXError(ENOENT));
    ASSERT_NE(failed.error(), nullptr);
    EXPECT_EQ(*failed.error(), FSKit::fs_errorForPOSIXError(ENOENT));

    // Any thrown error is bridged on the way.
    Host<int> thrown;
    thrown.handler().fail(std::make_exception_ptr(Foundation::POSIXError(EIO)));
    ASSERT_NE(thrown.error(), nullptr);
    EXPECT_EQ(*thrown.error(), FSKit::fs_errorForPOSIXError(EIO));
}

TEST(ReplyHandler, CompleteHandsOverAResultsValueOrItsBridgedError) {
    Host<std::string> value;
    value.handler().complete(Concurrency::Result<std::string>::success("name"));
    EXPECT_EQ(*value.outcome->successValue(), "name");

    Host<void> none;
    // A handler without a value accepts a result of Concurrency::Void as well as the plain void
    // result used below.
    none.handler().complete(Concurrency::Result<Concurrency::Void>::success());
    EXPECT_TRUE(none.outcome->isSuccess());

    Host<void> error;
    error.handler().complete(Concurrency::Result<void>::failure(std::runtime_error("x")));
    ASSERT_NE(error.error(), nullptr);
    // An exception that carries no POSIX code is bridged under its C++ type name as the domain.
    EXPECT_EQ(error.error()->domain(), "std::runtime_error");
}

TEST(ReplyHandler, ACopyCalledOnAnotherThreadAnswersOnceAndTheOthersMayGo) {
    Host<int> host;
    // The optional lets the test destroy the original handler at a chosen moment, while the
    // thread's copy lives on.
    std::optional<ReplyHandler<int>> original(host.handler());
    // The lambda is not mutable, so its copy is const: replying has to work on a const handler.
    std::thread replier([copy = *original] { copy.succeed(3); });
    original.reset();  // the entry point returns before the reply
    // Host has no lock; joining first makes the thread's writes to it visible to the checks below.
    replier.join();
    EXPECT_EQ(host.calls, 1);
    EXPECT_EQ(*host.outcome->successValue(), 3);
}

TEST(ReplyHandler, TheBodyIsReleasedOnceItHasRun) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    // Moving the token in leaves the body as its sole owner. The handler itself is still alive at
    // the check, so an expired watch shows that the call released the body, not the handler's
    // destruction.
    ReplyHandler<void> handler("operation", [token = std::move(token)](auto) {});
    handler.succeed();
    EXPECT_TRUE(watch.expired());
}

class ReplyHandlerDeathTest : public ::testing::Test {
protected:
    // A forked child of a process with threads (the sanitizers' own) must
    // start afresh rather than go on from the fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Dropping one copy is allowed while another remains; here both go at the end of the block
// unanswered, and that is what stops the process.
TEST_F(ReplyHandlerDeathTest, AHandlerDroppedWithoutAReplyStopsNamingTheOperation) {
    EXPECT_DEATH(
        {
            Host<int> host;
            auto first = host.handler("readFromFile");
            auto second = first;
        },
        "Fatal error: Reply handler of readFromFile released without being called");
}

// Copies share one record of having been called, so a reply through the second counts as a repeat
// even though it was never used itself and reports a different outcome.
TEST_F(ReplyHandlerDeathTest, ASecondReplyStopsNamingTheOperation) {
    EXPECT_DEATH(
        {
            Host<void> host;
            auto handler = host.handler("closeItem");
            auto copy = handler;
            handler.succeed();
            copy.fail(FSKit::fs_errorForPOSIXError(EIO));
        },
        "Fatal error: Reply handler of closeItem called more than once");
}

}  // namespace
