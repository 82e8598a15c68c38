// The agent tool jobs, the tools report and the first-run seeds against the rig: every workspace
// command goes through the real editor extension's exec route into the rig's HOME; only the job's
// start reaches a root helper of the test's own, which runs it in the rig's workspace with fake
// package tools first on its PATH.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/agent_tool_routes.h"
#include "ai/mirror/agent_tools.h"
#include "ai/mirror/hook_ensure.h"
#include "base/appdata_fixture.h"
#include "base/clock.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "workspace/test_runner.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kAgentToolsRigRegistered = (EditorRig::shared(), true);

class AgentToolsRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_agent_tool_routes(tools_);
    fs::create_directories(fakes_);
    // Package tools that would reach an index, and the editor's command line that would change the rig's
    // extensions: each only notes that it ran.
    for (const char* name : {"npm", "uv", "pipx", "pip", "code-server"}) {
      td::test::spit(fakes_ / name, fmt::format("#!/bin/sh\necho \"{} $*\" >> \"$HOME/fake-tools.log\"\n", name));
      fs::permissions(fakes_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }
    // The editor's user runs the jobs, as the workspace's user does.
    for (fs::path at = fakes_; at != fakes_.parent_path().parent_path(); at = at.parent_path()) {
      fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    // The root helper as a job's carrier reaches it (`-d <machine> -u <user> --exec bash -lc <text>`):
    // the text runs in the rig's workspace as the editor's user, with the fakes first on its PATH.
    const std::string path = fakes_.string() + ":" + (rig().home() / ".local/bin").string() + ":/usr/bin:/bin";
    std::string inside;
    for (const auto& word : rig().workspace_argv()) inside += base::shell_quote(word) + " ";
    const fs::path helper = fakes_.parent_path() / "helper";
    td::test::spit(helper, fmt::format("#!/bin/bash\n[ \"$1\" = -d ] && [ \"$5\" = --exec ] || exit 0\n"
                                       "exec {}env HOME={} PATH={} bash -c \"$8\"\n",
                                       inside, base::shell_quote(rig().home().string()), base::shell_quote(path)));
    fs::permissions(helper, fs::perms::owner_all);
    const char* old = ::getenv("TESSAREN_WSL_HELPER");
    old_helper_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TESSAREN_WSL_HELPER", helper.c_str(), 1);
  }
  void TearDown() override {
    // The jobs' page scripts need the main loop turning.
    rig().wait_until([] { return base::wait_for_spawned_tasks(0ms); }, 60s);
    if (old_helper_) {
      ::setenv("TESSAREN_WSL_HELPER", old_helper_->c_str(), 1);
    } else {
      ::unsetenv("TESSAREN_WSL_HELPER");
    }
    std::error_code ec;
    fs::remove_all(fakes_.parent_path(), ec);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  fs::path home(const std::string& relative) const { return rig().home() / relative; }
  void put(const std::string& relative, const std::string& text) const {
    fs::create_directories(home(relative).parent_path());
    td::test::spit(home(relative), text);
  }

  json finish(const std::string& job) {
    for (int i = 0; i < 600; ++i) {
      const auto reply = harness_.get("/ai-threads/install/log?job=" + job);
      const json page = reply.json();
      if (page.value("done", false)) return page;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << job << " did not end";
    return json();
  }

  fs::path fakes_ = td::test::make_temp_dir() / "bin";
  // The jobs look at their log five times a second, on the real clock.
  AgentTools tools_{{.clock = base::system_clock(), .runner = td::workspace::testing::new_test_runner(base::system_clock())},
                    {.poll_interval = 200ms}};
  std::optional<std::string> old_helper_;
  td::test::DispatchHarness harness_{nullptr, rig().control_access()};
};

TEST_F(AgentToolsRigTest, TheHookJobMergesThroughTheEditorAndAnUninstallWithToolsLeftIsNotOk) {
  json started = harness_.post("/ai-threads/install", R"({"target":"hook"})").json();
  ASSERT_EQ(started["job"], "inst1");
  json page = finish("inst1");
  EXPECT_EQ(page["result_ok"], true) << page.dump(1);
  EXPECT_EQ(page["lines"].back(), "verify: 6");

  EXPECT_EQ(harness_.post("/ai-threads/uninstall", R"({"target":"claude"})").json(),
            json({{"error", "claude is the main AI and cannot be uninstalled from here"}, {"ok", false}}));

  // The rig's Kimi stand-in and its extension stay, whatever the fake package tools say.
  started = harness_.post("/ai-threads/uninstall", R"({"target":"kimi"})").json();
  ASSERT_EQ(started["job"], "uninst2");
  page = finish("uninst2");
  const auto& lines = page["lines"];
  EXPECT_NE(std::find(lines.begin(), lines.end(), json("--- exit code: 0")), lines.end()) << page.dump(1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), json("verify: STILL-PRESENT")), lines.end()) << page.dump(1);
  EXPECT_EQ(page["result_ok"], false);
  EXPECT_NE(td::test::slurp(home("fake-tools.log")).find("pip uninstall -y --break-system-packages kimi-cli"),
            std::string::npos);
}

TEST_F(AgentToolsRigTest, TheToolsReportSeesTheRigsAgents) {
  const json report = harness_.get("/ai-threads/tools?fresh=1").json();
  ASSERT_EQ(report["ok"], true) << report.dump(1);
  EXPECT_EQ(report["tools"][0]["key"], "claude");
  EXPECT_EQ(report["tools"][0]["cli"]["found"], true);
  EXPECT_EQ(report["tools"][2]["bins"], json::array({"kimi", "kimi-cli"}));
  EXPECT_TRUE(harness_.get("/ai-threads/tools").json().contains("cache_age_ms"));
}

TEST_F(AgentToolsRigTest, WithoutTheSettingTheAntigravitySeedLeavesBothPermissions) {
  put(".gemini/config/config.json", R"({"userSettings":{"permissionPreset":"AGENT_PERMISSION_PRESET_ASK"}})");
  put(".gemini/antigravity-cli/settings.json", R"({"toolPermission":"ask"})");
  boost::asio::co_spawn(base::task_executor(), ai_first_run_seed(workspace::EditorRoute{}, "antigravity"), boost::asio::use_future).get();
  EXPECT_EQ(json::parse(td::test::slurp(home(".gemini/config/config.json")))["userSettings"]["permissionPreset"],
            "AGENT_PERMISSION_PRESET_ASK");
  EXPECT_EQ(json::parse(td::test::slurp(home(".gemini/antigravity-cli/settings.json")))["toolPermission"], "ask");

  auto seeded = boost::asio::co_spawn(base::task_executor(), claude_first_run_seed_now(workspace::EditorRoute{}), boost::asio::use_future).get();
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_TRUE(*seeded == "claude-seed: written" || *seeded == "claude-seed: already set") << *seeded;
  seeded = boost::asio::co_spawn(base::task_executor(), claude_first_run_seed_now(workspace::EditorRoute{}), boost::asio::use_future).get();
  EXPECT_EQ(seeded.value_or(""), "claude-seed: already set");
}

}  // namespace
}  // namespace td::ai
