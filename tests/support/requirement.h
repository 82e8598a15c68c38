#pragma once

// Tests that need something of the machine they run on (root, a display, the cached test
// workspace image, the tools a real workspace machine needs) skip where it is missing, so a
// developer's run stays green. A CI machine must have all of it: with CI set (non-empty), the same
// check fails the test instead, so a machine set up wrongly cannot pass.
//
//   if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "needs root";
//
// Like GTEST_SKIP() it returns from the current function. Skips for other reasons (a test that
// runs from another ctest entry, a host whose own workspace the tests must not touch) stay
// GTEST_SKIP().

#include <cstdlib>

#include <gtest/gtest.h>

namespace td::test {

inline bool ci_requires_everything() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace td::test

#define TD_REQUIREMENT_MISSING()                                                                        \
  return GTEST_MESSAGE_(::td::test::ci_requires_everything() ? "CI is set, so a missing requirement fails the test" : "", \
                        ::td::test::ci_requires_everything() ? ::testing::TestPartResult::kFatalFailure     \
                                                             : ::testing::TestPartResult::kSkip)
