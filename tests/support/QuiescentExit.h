#pragma once
// Joins the dispatch layer's worker threads once every test of the program
// has run, so that no thread is still finishing when the process exits
// (ThreadSanitizer reports finished threads that nobody joined). Including
// this header is enough: the environment is registered once per program,
// however many of its files include it.

#include <gtest/gtest.h>

#include "Platform/Dispatch/DispatchQueue.h"

namespace VornexTest {

class QuiescentExit : public ::testing::Environment {
public:
    void TearDown() override { Dispatch::quiesce(); }
};

[[maybe_unused]] inline ::testing::Environment* const quiescentExit =
    ::testing::AddGlobalTestEnvironment(new QuiescentExit);

}  // namespace VornexTest
