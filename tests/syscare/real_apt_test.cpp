#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/json_file.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "support/requirement.h"
#include "syscare/conditions.h"
#include "syscare/system_care.h"
#include "syscare_test_support.h"

// The updates condition and the install with the real apt and dpkg, rooted in the test's own
// folder through APT_CONFIG (local_apt_root.sh); sudo is a stand-in that runs what it is given.

namespace td::syscare {
namespace {

using nlohmann::json;

TEST(RealApt, UpdatesFoundInstalledWithProgressAndGone) {
  if (!std::filesystem::exists("/usr/bin/apt-get") || !std::filesystem::exists("/usr/bin/dpkg-scanpackages")) {
    TD_REQUIREMENT_MISSING() << "needs apt and dpkg-dev";
  }
  test::StandInHost host;
  const auto root = host.root() / "apt";
  auto built = base::run(base::ChildLaunch{.argv = {TD_SOURCE_DIR "/tests/syscare/local_apt_root.sh", root.string()}},
                         std::chrono::seconds(120));
  ASSERT_TRUE(built && built->success()) << (built ? built->out + built->err : built.error());
  ::setenv("APT_CONFIG", (root / "apt.conf").c_str(), 1);
  HostPaths paths = host.paths();
  paths.apt_get = "/usr/bin/apt-get";
  paths.env = "/usr/bin/env";
  host.use(paths);
  // Drops sudo's -n, which is no command, and then becomes the given program, so its output and
  // exit status reach the caller unchanged.
  host.program(paths.sudo, "[ \"$1\" = -n ] && shift\nexec \"$@\"");
  install_system_routes(host.care());
  replace_conditions({});
  auto app = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness{app};

  const json before = harness.get("/system/care?fresh=1").json();
  ASSERT_EQ(before["conditions"].size(), 1u) << before;
  EXPECT_EQ(before["conditions"][0]["id"], "updates");
  EXPECT_EQ(before["conditions"][0]["title"], "System updates are ready");
  EXPECT_TRUE(before["conditions"][0]["message"].get<std::string>().starts_with("2 system updates are ready"));

  EXPECT_EQ(harness.post("/system/care/install-updates").json()["started"], true);
  // The post only says that the install has started, so the result event is the sign that it has
  // ended.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& call : app->calls_of("emit")) {
      if (call.event == "td-system-care-result") return true;
    }
    return false;
  }));
  std::vector<std::uint64_t> percents;
  json result;
  for (const auto& call : app->calls_of("emit")) {
    if (call.event == "td-system-care-progress") percents.push_back(call.payload["percent"]);
    if (call.event == "td-system-care-result") result = call.payload;
  }
  ::unsetenv("APT_CONFIG");
  EXPECT_EQ(result, json({{"action", "install-updates"}, {"ok", true}, {"result", "The system updates are installed."}}));
  // Also guards front() and back() below, which need a non-empty list.
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0u);
  // Equal neighbours pass; only a step backwards fails.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GE(percents.back(), 90u);
  // The file's text shows that the new package was really unpacked in the test's root, whatever
  // the events said.
  EXPECT_EQ(*base::read_text_file(root / "root/usr/share/tdtest/version"), "2.0\n");
  // Asked without fresh=1 and with APT_CONFIG already unset: the empty list has to come from what
  // the install left behind, as a check started now would run apt without the test's
  // configuration.
  const json after = harness.get("/system/care").json();
  EXPECT_TRUE(after["running"].is_null());
  EXPECT_EQ(after["conditions"], json::array());
}

}  // namespace
}  // namespace td::syscare
