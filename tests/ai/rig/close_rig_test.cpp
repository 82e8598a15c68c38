// Closing AI threads against the editor rig: POST /ai-threads/close over real HTTP resolves the
// tab over a real census and closes it by the first way that proves it gone; refusals close
// nothing. The exact Codex close and the click on a tab's own close control run on real tabs.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/close_routes.h"
#include "ai/tabs/tab_close.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kCloseRigRegistered = (EditorRig::shared(), true);

constexpr const char* kFirst = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a61";
constexpr const char* kSecond = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a62";
// Past the editor's one-second wait after a terminal's input before it lists the child processes.
constexpr auto kChildProcessSeen = 3s;

class CloseRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    install_close_routes(routes_);
  }
  void TearDown() override {
    // A terminal's process the test started, should the test have stopped before closing it.
    const fs::path pid_file = rig().home() / "close-rig-sleep.pid";
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
    fs::remove(pid_file);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The program's close on the real clock.
  CloseRoutes routes_{{.clock = base::system_clock(), .cache = process_thread_cache(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .frames = test::installed_frame_bus(), .extension = process_extension_client()}};

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task));
  }

  // The close route over real HTTP, the main loop turning while it runs.
  json close(const json& body) {
    const test::Reply reply = test::send_on_rig(rig(), harness_, "POST", "/ai-threads/close", body.dump());
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  // Opens a Codex conversation tab on `address` in `group` and waits until the extension lists it.
  static void open_codex(const std::string& address, int group) {
    const std::size_t before = codex_tabs();
    TD_ASSERT_RIG_STEP(rig().focus_group(group));
    TD_ASSERT_RIG_STEP(rig().command("vscode.openWith",
                              json::array({{{"__uri", address}}, "chatgpt.conversationEditor", {{"preview", false}}})));
    ASSERT_TRUE(rig().wait_until([&] { return codex_tabs() > before; }, 30s)) << address;
  }
  // A caller closes what a census showed it: the extension lists a new terminal before the
  // workbench's strip shows it under its new name, which a starved machine can take seconds for.
  static bool census_shows(const std::string& tid, const std::string& label) {
    const json record = run(td::test::slot_census({.intent = true}));
    return std::ranges::any_of(census_thread_rows(record), [&](const json* row) {
      return row->value("tid", "") == tid && row->value("label", "") == label;
    });
  }
  static std::size_t codex_tabs() {
    const auto now = rig().tabs();
    if (!now) return 0;
    return static_cast<std::size_t>(
        std::ranges::count_if(*now, [](const json& t) { return t.value("kind", "") == "codex"; }));
  }
  // The resource of the Codex tab whose resource starts with `start` and is not `other`.
  static std::string codex_resource(const std::string& start, const std::string& other) {
    const auto now = rig().tabs();
    if (!now) return {};
    for (const json& t : *now) {
      const std::string r = t.value("resource", "");
      if (r.starts_with(start) && r != other) return r;
    }
    return {};
  }
  static std::size_t tabs_with(const std::string& resource) {
    const auto now = rig().tabs();
    if (!now) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(*now, [&](const json& t) {
      return t.value("resource", "") == resource;
    }));
  }
  static std::size_t terminals_titled(const std::string& title) {
    const auto now = rig().tabs();
    if (!now) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(*now, [&](const json& t) {
      return t.value("kind", "") == "terminal" && t.value("label", "") == title;
    }));
  }

  test::DispatchHarness harness_;
};

TEST_F(CloseRigTest, TwoTabsOnOneSidOrAMovedTabAreRefusedAndNothingCloses) {
  // Two new Codex panels whose pages show one conversation: neither tab's resource names it.
  rig().set_agent_state("codex", {{"conversation", kFirst}});
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  ASSERT_EQ(codex_tabs(), 2u);
  // The pages come up after their tabs: wait until a census reads the conversation in one.
  ASSERT_TRUE(rig().wait_until(
      [] {
        const json record = run(td::test::slot_census({.intent = true}));
        return record.dump().find(std::string("\"sid_contested\"")) != std::string::npos;
      },
      60s));

  const json contested = close({{"sid", kFirst}});
  EXPECT_EQ(contested["ok"], false) << contested.dump();
  EXPECT_EQ(contested["refused"], "contested");
  EXPECT_EQ(contested["tabs"], json({"Codex", "Codex"}));
  EXPECT_EQ(contested["error"], "2 open tabs claim this sid, so none was closed");
  EXPECT_EQ(codex_tabs(), 2u);

  // The tab at g0t0 is "Codex", not the label the caller remembers.
  const json moved = close({{"tid", "g0t0"}, {"label", "Fix the parser"}});
  EXPECT_EQ(moved["refused"], "mismatch") << moved.dump();
  EXPECT_EQ(moved["found"], json({{"field", "label"}, {"tid", "g0t0"}, {"value", "Codex"}}));
  EXPECT_EQ(codex_tabs(), 2u);
  EXPECT_NE(test::log_text().find("[ai-threads] close refused (mismatch): sid=None tid=Some(\"g0t0\")"),
            std::string::npos);
}

TEST_F(CloseRigTest, ACodexTabIsClosedBySid) {
  const std::string address = std::string("openai-codex://route/local/") + kFirst;
  open_codex(address, 0);
  const std::string other = std::string("openai-codex://route/") + kSecond;
  open_codex(other, 0);

  json answer = close({{"sid", kFirst}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["closed"], "g0t0");
  EXPECT_EQ(answer["resolved"]["by"], "sid");
  EXPECT_EQ(answer["resolved"]["sid"], kFirst);
  EXPECT_EQ(answer["detail"]["ok"], true);
  EXPECT_EQ(tabs_with(address), 0u);
  EXPECT_EQ(tabs_with(other), 1u) << "the other conversation stays open";
}

TEST_F(CloseRigTest, TheExactCodexCloseClosesOnlyAnUnambiguousResource) {
  // A second tab whose resource contains the first one's (a nonce in its query).
  const std::string address = std::string("openai-codex://route/local/") + kFirst;
  open_codex(address, 0);
  open_codex(address + "?velk=1700000000000", 0);
  const std::string nonce = codex_resource(address, address);
  ASSERT_FALSE(nonce.empty()) << rig().tabs()->dump();

  const json refused = answer_of(run(close_codex_tab_exact(process_extension_client(), address, {}, base::system_clock())));
  EXPECT_EQ(refused.value("error", ""), "1 tabs have this exact resource and 2 contain it, so none was closed")
      << refused.dump();
  EXPECT_EQ(tabs_with(address), 1u);
  EXPECT_EQ(tabs_with(nonce), 1u);

  EXPECT_EQ(answer_of(run(close_codex_tab_exact(process_extension_client(), nonce, {}, base::system_clock()))),
            json({{"ok", true}, {"resource", nonce}, {"via", "velk-vscode tabs/close (exact resource)"}}));
  EXPECT_EQ(tabs_with(nonce), 0u);
  EXPECT_EQ(tabs_with(address), 1u);
  EXPECT_EQ(answer_of(run(close_codex_tab_exact(process_extension_client(), address, {}, base::system_clock()))).value("ok", false), true);
  EXPECT_EQ(tabs_with(address), 0u);
}

TEST_F(CloseRigTest, TheCloseControlIsClickedAndTheTabProvenGone) {
  for (const char* name : {"alpha.txt", "beta.txt"}) {
    const fs::path file = rig().home() / name;
    std::ofstream(file) << name;
    TD_ASSERT_RIG_STEP(
        rig().command("vscode.open", json::array({{{"__uri", "file://" + file.string()}}, {{"preview", false}}})));
  }
  const std::string beta = "file://" + (rig().home() / "beta.txt").string();
  ASSERT_TRUE(rig().wait_until([&] { return tabs_with(beta) == 1; }, 10s));
  const json closed = run(ai_threads_close_tab_by_resource(test::installed_frame_bus(), "beta.txt", {}, base::system_clock()));
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed["tabs_before"].get<int>() - 1, closed["tabs_after"].get<int>()) << closed.dump();
  EXPECT_EQ(tabs_with(beta), 0u);

  const auto unclicked = run(close_tab_by_resource(test::installed_frame_bus(), "gamma.txt", {}, base::system_clock()));
  ASSERT_FALSE(unclicked.has_value());
  EXPECT_EQ(unclicked.error().code, RefusalCode::close_not_clicked);
  EXPECT_EQ(unclicked.error().answer(),
            json({{"ok", false},
                  {"resource", "gamma.txt"},
                  {"result", "not-found"},
                  {"error", "could not close the tab for 'gamma.txt': not-found"}}));
}

TEST_F(CloseRigTest, ATerminalIsDisposedOrClosedThroughTheTerminateQuestion) {
  // Through the extension's terminal list and dispose.
  TD_ASSERT_RIG_STEP(rig().open_terminal("codex", 0));
  ASSERT_TRUE(rig().wait_until([] { return census_shows("g0t0", "codex"); }, 60s));
  const json disposed = close({{"tid", "g0t0"}, {"label", "codex"}});
  EXPECT_EQ(disposed["ok"], true) << disposed.dump();
  EXPECT_EQ(disposed.value("detail", json::object()).value("via", ""), "terminal.tui.dispose") << disposed.dump();
  EXPECT_TRUE(rig().wait_until([] { return terminals_titled("codex") == 0; }, 10s));

  // Without the extension's terminal list, the tab's own close control is clicked; the editor asks
  // about the running process first, and the route answers its question.
  TD_ASSERT_RIG_STEP(rig().set_settings({{"terminal.integrated.confirmOnKill", "editor"}}));
  TD_ASSERT_RIG_STEP(rig().open_terminal("claude", 0));
  ASSERT_TRUE(rig().wait_until([] { return census_shows("g0t0", "claude"); }, 60s));
  const fs::path pid_file = rig().home() / "close-rig-sleep.pid";
  const std::string line = "sleep 6017 & echo $! > '" + pid_file.string() + "'; wait\r";
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.terminal.sendSequence", json::array({{{"text", line}}})));
  ASSERT_TRUE(rig().wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 20s));
  // The editor looks for a terminal's child processes a second after its last input; until then
  // it closes the terminal without asking.
  std::this_thread::sleep_for(kChildProcessSeen);
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/terminal/tui/list"}, {"status", 503}}));

  json answer = close({{"tid", "g0t0"}, {"label", "claude"}});
  // A census that could not read the strip on a loaded machine refuses before acting, so asking
  // again is what any caller would do.
  for (int again = 0; again < 3 && answer.value("refused", "") == "no_census"; ++again) {
    answer = close({{"tid", "g0t0"}, {"label", "claude"}});
  }
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["closed"], "g0t0");
  EXPECT_EQ(answer.value("detail", json::object()).value("via", ""), "tab close + Terminate confirm") << answer.dump();
  EXPECT_EQ(rig().eval_workbench("String(!!document.querySelector('.monaco-dialog-box'))").value_or(""), "false");
  EXPECT_EQ(terminals_titled("claude"), 0u);
  // Terminate ends the process the question was about.
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 1);
  EXPECT_TRUE(rig().wait_until([&] { return ::kill(sleeper, 0) != 0; }, 10s)) << "sleep " << sleeper << " still runs";
}

}  // namespace
}  // namespace td::ai
