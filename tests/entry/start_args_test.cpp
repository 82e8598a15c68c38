#include "entry/start_args.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace td::entry {
namespace {

using Argv = std::vector<std::string>;

struct SwitchCase {
  Argv args;
  bool clipboard;
  bool companion;
  bool bridge;
};

TEST(StartArgs, SwitchRules) {
  const std::vector<SwitchCase> cases = {
      {{"velk-tessaren"}, false, false, false},
      {{"velk-tessaren", "--clipboard-get"}, true, false, false},
      {{"velk-tessaren", "--clipboard-hold", "/tmp/a.png"}, true, false, false},
      {{"velk-tessaren", "--clipboard-check"}, true, false, false},
      // clipboard switches count only right after the program's path
      {{"velk-tessaren", "--verbose", "--clipboard-get"}, false, false, false},
      {{"--clipboard-get"}, false, false, false},
      // compared as a whole
      {{"velk-tessaren", "--clipboard-get=1"}, false, false, false},
      {{"velk-tessaren", "--bridge-onl"}, false, false, false},
      {{"velk-tessaren", "x", "--check-and-upgrade-vb"}, false, true, false},
      {{"velk-tessaren", "--check-and-upgrade-vd", "--bundled-version", "1.2"}, false, true, false},
      {{"velk-tessaren", "a", "b", "--bridge"}, false, false, true},
      {{"velk-tessaren", "--bridge-only"}, false, false, true},
      // the program's own path counts for the switches that may stand anywhere
      {{"--bridge"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(is_clipboard_run(c.args), c.clipboard);
    EXPECT_EQ(is_companion_installer_run(c.args), c.companion);
    EXPECT_EQ(is_bridge_run(c.args), c.bridge);
  }
}

TEST(StartArgs, WslInstallRequest) {
  struct Case {
    Argv args;
    std::optional<WslInstallRequest> expected;
  };
  const std::vector<Case> cases = {
      {{"velk-tessaren"}, std::nullopt},
      {{"velk-tessaren", "--msi", "x.msi"}, std::nullopt},
      {{"velk-tessaren", "--wsl-install"}, WslInstallRequest{"/tmp/t/td-wsl-install", std::nullopt}},
      {{"velk-tessaren", "--wsl-install", "C:\\work"}, WslInstallRequest{"C:\\work", std::nullopt}},
      // the argument right after the switch is the folder, whatever it is
      {{"velk-tessaren", "--wsl-install", "--msi", "wsl.msi"}, WslInstallRequest{"--msi", "wsl.msi"}},
      {{"velk-tessaren", "--wsl-install", "dir", "--msi"}, WslInstallRequest{"dir", std::nullopt}},
      {{"velk-tessaren", "--wsl-install", "dir", "--msi", "a.msi", "--msi", "b.msi"},
       WslInstallRequest{"dir", "a.msi"}},
      {{"velk-tessaren", "--msi", "a.msi", "--wsl-install", "dir"}, WslInstallRequest{"dir", "a.msi"}},
      {{"--wsl-install", "dir"}, WslInstallRequest{"dir", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto request = wsl_install_request(c.args, "/tmp/t");
    ASSERT_EQ(request.has_value(), c.expected.has_value());
    if (request) {
      EXPECT_EQ(request->folder, c.expected->folder);
      EXPECT_EQ(request->installer, c.expected->installer);
    }
  }
}

TEST(StartArgs, SystemTempDir) {
  {
    testing::ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(system_temp_dir(), "/var/tmp/x");
  }
  {
    testing::ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(system_temp_dir(), "/tmp");
  }
}

}  // namespace
}  // namespace td::entry
