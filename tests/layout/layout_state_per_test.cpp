// Each test of the layout's program leaves the layout state as a new process has it.
//
// The live layout lives as long as its process, as the program's does. ctest runs each test in a
// process of its own; a run of the whole program must give every test the same start, so each test
// puts back, at its end, what it changed: no layout, revision 1, the web-view window mode, no owner
// and repository.

#include <gtest/gtest.h>

#include "core/layout/state/live_state.h"
#include "support/fresh_live_state.h"

namespace td::layout {
namespace {

class LayoutStatePerTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { td::test::fresh_live_state(); }
};
[[maybe_unused]] const bool kLayoutStatePerTest =
    (::testing::UnitTest::GetInstance()->listeners().Append(new LayoutStatePerTest), true);

}  // namespace
}  // namespace td::layout
