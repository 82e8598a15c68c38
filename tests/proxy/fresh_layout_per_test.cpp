// Each test of the proxy's program starts with the layout state of a new process.
//
// Only this program registers the listener: a header of it would register it in every program
// that includes the proxy's test support, and its first look at the private folder (test_dir)
// sets APPDATA and TD_LOG_PATH for the process, over a folder a test suite chose before its
// first test started.

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "core/layout/state/live_state.h"
#include "net/loopback_test_support.h"
#include "support/fresh_live_state.h"

namespace td::test {
namespace {

// The proxy's layout state lives as long as its process, as the program's does; ctest runs each
// test in a process of its own, and a run of the whole program must start each test the same way:
// no layout, revision 1, no owner and repository, no saved layout or signed-in user of an earlier
// test in the process's configuration folder, and a log of this test's lines only.
class FreshLayoutPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    td::test::fresh_live_state();
    const std::filesystem::path config = test_dir() / "appdata" / "tessaren-desktop";
    std::error_code ignored;
    std::filesystem::remove_all(config / "layouts", ignored);
    std::filesystem::remove(config / "tessaren-user-cache.json", ignored);
    // The log is appended to line by line (O_APPEND): emptied, it goes on from its new end.
    std::filesystem::resize_file(test_dir() / "test.log", 0, ignored);
  }
};
[[maybe_unused]] const bool kFreshLayoutPerTest =
    (::testing::UnitTest::GetInstance()->listeners().Append(new FreshLayoutPerTest), true);

}  // namespace
}  // namespace td::test
