#include "setup/virgin_reset.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/dispatch_harness.h"
#include "setup/setup.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class VirginResetState : public testing::SetupTest {
 protected:
  // The control server's harness points APPDATA and the log at its own folder when it is first
  // made; this points them back at the test's.
  struct Home {
    explicit Home(const fs::path& root)
        : appdata("APPDATA", root.string()), log("TD_LOG_PATH", (root / "test.log").string()) {}
    td::test::ScopedEnv appdata;
    td::test::ScopedEnv log;
  };

  VirginResetState() { answer_registered(std::unexpected(std::string("the helper is not installed"))); }
  ~VirginResetState() override { machine_query().reset(); }

  void answer_registered(std::expected<bool, std::string> answer) {
    machine_query().install(MachineQuery{.registered = [answer] { return answer; }});
  }
};

TEST_F(VirginResetState, ProbeRouteOnAFreshHome) {
  td::test::DispatchHarness harness;
  const Home home(root_);
  install_setup_panel_routes();
  write("setup-state.txt", "never-run");
  write("replay-session.txt", "token");

  EXPECT_EQ(harness.get("/setup/virgin-probe").json(),
            json({{"ok", true}, {"install_state", true}, {"velk_token", true}, {"claude_token", false},
                  {"container", false}, {"container_name", "<NO_CONTAINER_BOUND>"}}));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("[control] WARN: get_container_name() called with no binding"));

  // A bound, registered machine; the name is the first line, trimmed.
  write("container-name.txt", "  velk-box \nvelk-volume\n");
  write("replay-claude-credentials.json", "{}");
  answer_registered(true);
  const json bound = harness.get("/setup/virgin-probe").json();
  EXPECT_EQ(bound["container"], true);
  EXPECT_EQ(bound["container_name"], "velk-box");
  EXPECT_EQ(bound["claude_token"], true);
  EXPECT_FALSE(bound.contains("tarball"));
}

TEST_F(VirginResetState, ProbeCommandAddsTheCachedImage) {
  fs::create_directories(config() / "setup-steps.json");  // a folder counts: its metadata can be read
  const auto answer = answer_command("virgin_probe", json::object(), app_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"install_state":true,"velk_token":false,"claude_token":false,"container":false,)"
                            R"("container_name":"<NO_CONTAINER_BOUND>","tarball":false})");
}

TEST_F(VirginResetState, ProgressRouteReadsTheRecord) {
  td::test::DispatchHarness harness;
  const Home home(root_);
  install_setup_panel_routes();

  const json idle = {{"current_step", "idle"}, {"detail", ""}};
  EXPECT_EQ(harness.get("/virgin-reset-progress").json(), idle);
  write("virgin-reset-progress.json", "{not json");
  EXPECT_EQ(harness.get("/virgin-reset-progress").json(), idle);

  virgin_progress("backup", "Saving a copy of your workspace files to /x…");
  const json record = harness.get("/virgin-reset-progress").json();
  EXPECT_EQ(record["current_step"], "backup");
  EXPECT_EQ(record["detail"], "Saving a copy of your workspace files to /x…");
  EXPECT_TRUE(record["ts"].is_number_integer());
  EXPECT_FALSE(record.contains("ok"));
}

TEST_F(VirginResetState, ScreenshotModeRoute) {
  td::test::DispatchHarness harness;
  const Home home(root_);
  install_setup_panel_routes();
  const fs::path shots = config() / "setup-shots";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(shots / "kept-folder");
  fs::create_directories(elsewhere);
  write("setup-shots/01_ensure-workspace_done.png", "png");
  td::test::spit(elsewhere / "precious", "x");
  fs::create_symlink(elsewhere / "precious", shots / "link");

  EXPECT_EQ(harness.get("/setup/screenshot-mode").json(), json({{"ok", true}, {"screenshot_mode", false}}));
  const json on = harness.post("/setup/screenshot-mode", R"({"enabled":true})").json();
  EXPECT_EQ(on["ok"], true);
  EXPECT_EQ(on["screenshot_mode"], true);
  EXPECT_EQ(on["_hints"]["related"], json({"/setup/run-all", "/setup/virgin-reset", "/setup/run-step"}));
  EXPECT_EQ(read("screenshot-mode.flag"), "1");
  EXPECT_FALSE(fs::exists(shots / "01_ensure-workspace_done.png"));
  // Only regular files go: a folder and a link stay, and what the link names is untouched.
  EXPECT_TRUE(fs::is_directory(shots / "kept-folder"));
  EXPECT_TRUE(fs::is_symlink(shots / "link"));
  EXPECT_EQ(td::test::slurp(elsewhere / "precious"), "x");
  EXPECT_TRUE(screenshot_mode_on());
  EXPECT_EQ(harness.get("/setup/screenshot-mode").json()["screenshot_mode"], true);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("[control] screenshot-mode set to true"));

  // Anything but the boolean true switches it off; off twice is no error.
  for (const char* body : {R"({"enabled":false})", R"({"enabled":"true"})", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(harness.post("/setup/screenshot-mode", body).json()["screenshot_mode"], false);
    EXPECT_FALSE(exists("screenshot-mode.flag"));
  }
}

}  // namespace
}  // namespace td::setup
