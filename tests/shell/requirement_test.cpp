// A test that lacks what it needs skips on a developer's machine and fails under CI: the window
// tests of this very program, run again without a display.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"

namespace td::shell {
namespace {

TEST(Requirement, MissingDisplaySkipsOutsideCiAndFailsUnderCi) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::optional<std::string> ci;
    int exit_code;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, "[  SKIPPED ] ShellWindowTest.RegistryByLabelAndWindowOperations"},
      {"", 0, "[  SKIPPED ] ShellWindowTest.RegistryByLabelAndWindowOperations"},
      {"true", 1, "[  FAILED  ] ShellWindowTest.RegistryByLabelAndWindowOperations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? "CI=" + *c.ci : "CI unset");
    base::ChildLaunch launch;
    launch.argv = {self, "--gtest_filter=ShellWindowTest.RegistryByLabelAndWindowOperations"};
    launch.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "CI"};
    if (c.ci) launch.env = {{"CI", *c.ci}};
    auto r = base::run(launch);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << r->out;
    EXPECT_NE(r->out.find(c.verdict), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("needs a display"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("CI is set, so a missing requirement fails the test") != std::string::npos, c.exit_code != 0)
        << r->out;
  }
}

}  // namespace
}  // namespace td::shell
