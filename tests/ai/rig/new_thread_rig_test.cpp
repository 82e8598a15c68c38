// New threads against the editor rig: the deleted-extension heal on a real agent extension whose
// folder is moved away under the rig's HOME (real /extensions and a real probe in the workspace),
// and POST /ai-threads/new-tui over real HTTP, through the extension's terminal verb and through
// VS Code's own terminal commands.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/app_events.h"
#include "support/job_tables.h"
#include "ai/threads/extension_checks.h"
#include "ai/threads/new_thread_routes.h"
#include "ai/threads/new_threads.h"
#include "base/editor_coordination.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "support/fresh_reload_limit.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kNewThreadRigRegistered = (EditorRig::shared(), true);

class NewThreadRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
  }
  void TearDown() override {
    // A folder a failed test left moved away goes back, or every later test would lack Codex.
    if (!aside_.empty() && fs::exists(aside_) && !fs::exists(folder_)) fs::rename(aside_, folder_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The prompt jobs the tests' deliveries open.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();

  // Lines of the process's log written since this test began.
  std::size_t logged(const std::string& line) const {
    const std::string all = test::log_text().substr(log_start_);
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

  std::vector<std::string> terminal_names() {
    std::vector<std::string> names;
    const auto listed = rig().extension_http("GET", "/terminal/tui/list");
    if (!listed) return names;
    const json body = json::parse(listed->second, nullptr, false);
    if (!body.is_object() || !body.contains("terminals")) return names;
    for (const json& t : body["terminals"]) names.push_back(t.value("name", ""));
    return names;
  }

  std::size_t log_start_ = test::log_text().size();
  fs::path folder_;
  fs::path aside_;
};

TEST_F(NewThreadRigTest, HealReloadsOnceAndWaitsForTheFolder) {
  const auto described = rig().extension_http("GET", "/extensions?id=openai.chatgpt");
  ASSERT_TRUE(described) << described.error();
  const json extension = json::parse(described->second, nullptr, false);
  ASSERT_TRUE(extension.contains("path")) << described->second;
  folder_ = extension["path"].get<std::string>();
  aside_ = folder_.string() + ".updated-away";
  fs::rename(folder_, aside_);

  // The application's page stands in for the editor's reload: the folder is back once it asked.
  struct Reloads {
    std::mutex mutex;
    std::vector<json> payloads;
  };
  auto reloads = std::make_shared<Reloads>();
  td::test::fresh_reload_limit();
  const AppEvents pages{.emit = [reloads, folder = folder_, aside = aside_](std::string_view event,
                                                                           const json& payload) {
    if (event != "reload-vscode-iframe") return true;
    std::lock_guard lock(reloads->mutex);
    reloads->payloads.push_back(payload);
    fs::rename(aside, folder);
    return true;
  }};
  Delivery delivery{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads({.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = delivery, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh(), .pages = pages},
                     {.heal = HealOptions{.first_wait = 300ms, .probe_gap = 300ms, .give_up = 30s}});

  auto healed = boost::asio::co_spawn(base::task_executor(), ai_heal_deleted_extension(threads, "codex"), boost::asio::use_future);
  ASSERT_TRUE(rig().wait_until([&] { return healed.wait_for(0s) == std::future_status::ready; }, 60s));
  healed.get();

  ASSERT_EQ(reloads->payloads.size(), 1u);
  EXPECT_EQ(reloads->payloads[0], json({{"reason", "openai.chatgpt runs from a deleted folder"}}));
  EXPECT_TRUE(fs::exists(folder_));
  EXPECT_EQ(logged("[ai-threads] openai.chatgpt runs from " + folder_.string() +
                   ", which is no longer on disk (replaced by an update); reloading the editor before opening the tab"),
            1u);
  EXPECT_EQ(logged("running openai.chatgpt from " + folder_.string()), 1u);

  // Present now: nothing more to do, and no second reload.
  auto again = boost::asio::co_spawn(base::task_executor(), ai_heal_deleted_extension(threads, "codex"), boost::asio::use_future);
  ASSERT_TRUE(rig().wait_until([&] { return again.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(reloads->payloads.size(), 1u);
}

TEST_F(NewThreadRigTest, NewTuiByTheTerminalVerbThenByCommands) {
  test::DispatchHarness harness;
  // The program's owner with its own waits, on the machine's clock.
  Delivery delivery{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  NewThreads threads({.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = delivery, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()});
  install_new_thread_routes(threads);

  // The extension's verb, with the agent's own program found in the workspace.
  const test::Reply verb = harness.send("POST", "/ai-threads/new-tui", R"({"type":"codex"})");
  const json by_verb = verb.json();
  EXPECT_EQ(by_verb["ok"], true) << verb.body;
  EXPECT_EQ(by_verb["via"], "velk-vscode terminal.tui");
  EXPECT_TRUE(by_verb["id"].is_string()) << verb.body;
  const auto described = rig().state_log("terminal-tui.jsonl");
  ASSERT_EQ(described.size(), 1u);
  EXPECT_TRUE(described[0].value("shellPath", "").ends_with("/codex")) << described[0].dump();
  EXPECT_EQ(described[0]["env"]["VELK_AI_THREAD_AI"], "codex");
  EXPECT_TRUE(rig().wait_until([&] { return std::ranges::count(terminal_names(), "Codex TUI") == 1; }, 10s));

  // The verb failing: VS Code's terminal editor, renamed, with the launch line typed.
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/terminal/tui"}, {"status", 500}}));
  const test::Reply commands = harness.send("POST", "/ai-threads/new-tui", R"({"type":"kimi"})");
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/terminal/tui"}}));
  const json by_commands = commands.json();
  EXPECT_EQ(by_commands["ok"], true) << commands.body;
  EXPECT_EQ(by_commands["name"], "Kimi TUI");
  EXPECT_FALSE(by_commands.contains("via"));
  EXPECT_TRUE(rig().wait_until([&] { return std::ranges::count(terminal_names(), "Kimi TUI") == 1; }, 10s));
  EXPECT_EQ(logged("[ai-threads] terminal.tui call failed ("), 1u);
}

}  // namespace
}  // namespace td::ai
