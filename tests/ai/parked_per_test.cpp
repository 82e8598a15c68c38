// Each test of the AI program starts with AI Threads parked, as a new process does.
//
// ctest runs each test in a process of its own; a run of the whole program runs them one after
// another in one, and a process only ever turns AI Threads on. A test that activated it would
// otherwise leave every later one active: censuses run where a parked one refuses them, and
// background loops start that no test waits for.

#include <gtest/gtest.h>

#include "core/ai/activation.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

class ParkedPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { td::test::fresh_activation(); }
};
[[maybe_unused]] const bool kParkedPerTest =
    (::testing::UnitTest::GetInstance()->listeners().Append(new ParkedPerTest), true);

}  // namespace
}  // namespace td::ai
