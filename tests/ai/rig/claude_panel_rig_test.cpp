// The Claude panel driver and its sign-in reads against the editor rig, over the control routes:
// the send press in one of two conversations, the two conversations' contexts, each rung of the ensure-open ladder the rig can
// show (the chat already there, a background tab, the extension's command, the editor's
// "Claude Code: Open" button, the same after a scratch tab, the activity-bar icon and its
// "+ New session"), the sign-in screens as their state words, one press of the sign-in button
// with two panels showing it, the sign-in scan reopening a panel that never rendered, and the
// conversation list and session scan routes on the real workbench.

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_panel_routes.h"
#include "ai/claude/claude_session_routes.h"
#include "ai/claude/claude_signin.h"
#include "support/installed_frame_bus.h"
#include "ai/claude/claude_signin_routes.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "workspace/test_runner.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kClaudePanelRigRegistered = (EditorRig::shared(), true);

// Every Claude chat composer with its text; "" from frames without one.
constexpr const char* kComposerText =
    "(function(){var b=document.querySelector('[data-rig-composer][aria-label=\"Message input\"]');"
    "if(!b)return '';return JSON.stringify({text:b.innerText});})()";

class ClaudePanelRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_claude_panel_routes(panel_);
    install_claude_signin_routes(panel_);
    install_claude_session_routes(session_lists_);
  }
  void TearDown() override {
    // The activity-bar lever leaves the side bar on the Claude view.
    if (rig().ready()) (void)rig().command("workbench.action.closeSidebar");
  }
  // The levers' waits are the product's; the rig's workbench beside a full test run can take
  // longer than them to draw a new editor's title bar, so the tests give each step more time
  // (which lever is pulled does not depend on it).
  static ClaudePanelTiming patient() {
    ClaudePanelTiming timing;
    timing.settle = std::chrono::milliseconds(3'000);
    timing.activity_settle = std::chrono::milliseconds(3'000);
    timing.probe_limit = std::chrono::milliseconds(10'000);
    return timing;
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  json call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    auto future = std::async(std::launch::async, [this, method, path, body] {
      return harness_.send(method, path, method == "GET" ? std::nullopt : std::optional<std::string>(body));
    });
    rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s);
    const test::Reply reply = future.get();
    EXPECT_EQ(reply.status, 200) << path;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }
  json post(const std::string& path, const std::string& body = "{}") { return call("POST", path, body); }
  json get(const std::string& path) { return call("GET", path); }

  // The frames' answers to the script that are not empty.
  static std::vector<std::string> answers(const std::string& script) {
    std::vector<std::string> out;
    for (const auto& frame : rig().eval_all_frames(script)) {
      if (frame.ok && !frame.value.empty()) out.push_back(frame.value);
    }
    return out;
  }
  // Waits until `count` frames answer the script.
  static bool frames_answer(const std::string& script, std::size_t count) {
    return rig().wait_until([&] { return answers(script).size() == count; }, 30s);
  }
  static std::size_t composers() { return answers(kComposerText).size(); }
  static std::vector<json> sent(std::string_view type) {
    std::vector<json> out;
    for (const json& line : rig().state_log("claude-sent.jsonl")) {
      if (line.value("type", "") == type) out.push_back(line);
    }
    return out;
  }
  // The Claude commands run in the editor, in order.
  static std::vector<std::string> commands_run() {
    std::vector<std::string> out;
    for (const json& line : rig().state_log("claude-commands.jsonl")) out.push_back(line.value("command", ""));
    return out;
  }
  static std::size_t claude_tabs() {
    std::size_t n = 0;
    if (auto tabs = rig().tabs()) {
      for (const auto& tab : *tabs) n += tab.value("kind", "") == "claude";
    }
    return n;
  }
  static std::vector<std::string> tab_labels() {
    std::vector<std::string> out;
    if (auto tabs = rig().tabs()) {
      for (const auto& tab : *tabs) out.push_back(tab.value("label", ""));
    }
    return out;
  }
  static void expect_steps(const json& answer, const std::vector<std::pair<int, std::string>>& wanted) {
    ASSERT_TRUE(answer["steps"].is_array()) << answer.dump();
    ASSERT_EQ(answer["steps"].size(), wanted.size()) << answer["steps"].dump();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      EXPECT_EQ(answer["steps"][i]["tier"], wanted[i].first) << answer["steps"].dump();
      EXPECT_EQ(answer["steps"][i]["action"], wanted[i].second) << answer["steps"].dump();
    }
  }

  test::DispatchHarness harness_;
  ClaudeSessionLists session_lists_{claude_session_boundaries(base::system_clock(), test::installed_frame_bus(), process_extension_client())};
  // The routes' owner. The sign-in check asks the workspace's tool: here it is not reachable, at
  // once.
  ClaudePanel panel_{{.clock = base::system_clock(),
                      .run = [](const std::string&) -> workspace::ExecResult {
                        return std::unexpected(std::string("no workspace in this test"));
                      },
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                     {.panel = patient()}};
};

TEST_F(ClaudePanelRigTest, SubmitSendsInExactlyOneOfTwoConversations) {
  rig().set_agent_state("claude", {{"messages", {"an earlier question", "an earlier answer"}}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  ASSERT_TRUE(frames_answer(kComposerText, 2));
  // Both boxes hold a prompt.
  ASSERT_EQ(answers("(function(){var b=document.querySelector('[data-rig-composer]');if(!b)return '';"
                    "b.innerText='prompt in '+document.title+' '+Math.random();return 'typed';})()")
                .size(),
            2u);

  json answer = post("/claude/submit");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["submitted"], true);
  EXPECT_EQ(answer["method"], "enter");  // the panel's send button carries an aria-label
  EXPECT_TRUE(answer["contextIndex"].is_number_integer());

  ASSERT_TRUE(rig().wait_until([] { return sent("send").size() == 1; }, 10s));
  // Time for a second send to show, had one been made.
  rig().wait_until([] { return false; }, 1500ms);
  EXPECT_EQ(sent("send").size(), 1u);
  std::size_t still_typed = 0;
  for (const auto& text : answers(kComposerText)) still_typed += json::parse(text)["text"] != "";
  EXPECT_EQ(still_typed, 1u);
  // The conversation that took the prompt gained a turn in its transcript.
  std::size_t transcripts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rig().home() / ".claude" / "projects")) {
    transcripts += entry.path().extension() == ".jsonl";
  }
  EXPECT_EQ(transcripts, 1u);
}

TEST_F(ClaudePanelRigTest, ContextsListBothConversationsWithTheirTextInContextOrder) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  ASSERT_TRUE(frames_answer(kComposerText, 2));
  std::vector<std::string> typed;
  for (const auto& text : answers("(function(){var b=document.querySelector('[data-rig-composer]');if(!b)return '';"
                                  "b.innerText='draft '+Math.random().toString(36).slice(2);return b.innerText;})()")) {
    typed.push_back(text);
  }
  ASSERT_EQ(typed.size(), 2u);

  const json answer = get("/claude/contexts");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["count"], 2) << answer.dump();
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answer["contexts"][i]["ordinal"], i);
    ASSERT_TRUE(answer["contexts"][i]["context_id"].is_number_integer()) << answer.dump();
    listed.push_back(answer["contexts"][i]["compose_text"]);
  }
  EXPECT_LT(answer["contexts"][0]["context_id"].get<std::int64_t>(),
            answer["contexts"][1]["context_id"].get<std::int64_t>());
  std::ranges::sort(typed);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, typed);
}

TEST_F(ClaudePanelRigTest, EnsureOpenWithTheChatShowingPullsNoLever) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_TRUE(frames_answer(kComposerText, 1));
  const auto commands = rig().state_log("claude-commands.jsonl").size();
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_via"], "already-open");
  EXPECT_EQ(answer["ready"], "ready-input");
  expect_steps(answer, {{-1, "already open: no new tab"}});
  EXPECT_EQ(answer["_hints"]["related"][0], "/claude/open");
  EXPECT_EQ(rig().state_log("claude-commands.jsonl").size(), commands);
  EXPECT_EQ(claude_tabs(), 1u);
}

TEST_F(ClaudePanelRigTest, EnsureOpenSendsTheExtensionCommandWhenNoChatIsOpen) {
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_via"], "extension-command");
  EXPECT_EQ(answer["ready"], "ready-input");
  expect_steps(answer, {{0, "claude-vscode.editor.open (:8821)"}});
  EXPECT_EQ(claude_tabs(), 1u);
}

TEST_F(ClaudePanelRigTest, EnsureOpenBringsABackgroundClaudeTabForward) {
  // A panel whose page is dropped while a file is in front of it.
  rig().set_agent_state("claude", {{"retain", false}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  ASSERT_TRUE(frames_answer(kComposerText, 0));
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_via"], "existing-tab-activated");
  EXPECT_EQ(answer["ready"], "ready-input");
  expect_steps(answer, {{-1, "existing background Claude tab activated"}});
  EXPECT_EQ(claude_tabs(), 1u);
}

TEST_F(ClaudePanelRigTest, EnsureOpenClicksTheEditorsOpenButton) {
  // The extension's command opens nothing; a file's title bar shows the Open button.
  rig().set_agent_state("claude", {{"inert", {"claude-vscode.editor.open"}}});
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_via"], "open-button");
  expect_steps(answer, {{0, "claude-vscode.editor.open (:8821)"}, {1, "click 'Claude Code: Open'"}});
  EXPECT_EQ(answer["steps"][1]["hit"], true);
  EXPECT_EQ(claude_tabs(), 1u);
  EXPECT_EQ(commands_run(), (std::vector<std::string>{"claude-vscode.editor.open", "claude-vscode.editorTitle.open"}));
}

TEST_F(ClaudePanelRigTest, EnsureOpenMakesAScratchTabForTheButtonAndSweepsIt) {
  // No editor open, so no title bar with the button until the scratch tab.
  rig().set_agent_state("claude", {{"inert", {"claude-vscode.editor.open"}}});
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_via"], "scratch-tab+open-button");
  expect_steps(answer, {{0, "claude-vscode.editor.open (:8821)"},
                        {1, "click 'Claude Code: Open'"},
                        {2, "open scratch tab (newUntitledFile) \u2192 retry open-button"},
                        {2, "scratch sweep"}});
  ASSERT_EQ(answer["steps"].size(), 4u) << answer.dump();
  EXPECT_EQ(answer["steps"][1]["hit"], false);
  const json closed = answer["steps"][3].value("closed", json());
  ASSERT_TRUE(closed.is_array()) << answer.dump();
  EXPECT_EQ(closed.size(), 1u) << answer.dump();
  for (const auto& label : tab_labels()) EXPECT_FALSE(label.starts_with("Untitled")) << label;
  EXPECT_EQ(claude_tabs(), 1u);
}

TEST_F(ClaudePanelRigTest, EnsureOpenFallsBackToTheActivityBarAndNewSession) {
  rig().set_agent_state("claude", {{"inert", {"claude-vscode.editor.open", "claude-vscode.editorTitle.open"}}});
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_via"], "activity-icon+new-session");
  expect_steps(answer, {{0, "claude-vscode.editor.open (:8821)"},
                        {1, "click 'Claude Code: Open'"},
                        {2, "open scratch tab (newUntitledFile) \u2192 retry open-button"},
                        {3, "click Claude activity-bar icon"},
                        {3, "click '+ New session'"}});
  EXPECT_EQ(answer["steps"][3]["hit"], true) << answer.dump();
  EXPECT_EQ(answer["steps"][4]["hit"], true) << answer.dump();
  EXPECT_EQ(claude_tabs(), 1u);
  // The chat came from the side bar's button, after the inert command and the scratch tab's
  // inert button.
  EXPECT_EQ(commands_run(), (std::vector<std::string>{"claude-vscode.editor.open", "claude-vscode.editorTitle.open",
                                                      "claude-vscode.sidebar.newSession"}));
  // The tier's sweep took the scratch tab too.
  for (const auto& label : tab_labels()) EXPECT_FALSE(label.starts_with("Untitled")) << label;
}

TEST_F(ClaudePanelRigTest, SignInScreensReadAsTheirStateWords) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  struct Case {
    const char* screen;
    const char* state;
    const char* ready;  // what ensure-open reports on that screen
  };
  const Case cases[] = {
      {"signin-buttons", "subscription-button", "ready-auth"},
      {"continue-in-browser", "continue-in-browser", "ready-auth"},
      {"auth-401", "auth-error-401", "ready-input"},
      {"busy", "chat", "ready-input"},
      {"chat", "chat-compose", "ready-input"},
  };
  for (const auto& c : cases) {
    rig().set_agent_state("claude", {{"screen", c.screen}});
    json page;
    rig().wait_until(
        [&] {
          page = get("/claude/auth-page-state");
          return page.value("state", "") == c.state;
        },
        15s, 500ms);
    EXPECT_EQ(page["state"], c.state) << c.screen << " " << page.dump();
    EXPECT_EQ(page["ok"], true) << c.screen;
    EXPECT_EQ(page["reachable"], true) << c.screen;
    EXPECT_EQ(page["at_browser_auth_gate"], std::string_view(c.state) == "continue-in-browser") << c.screen;
    const json opened = post("/claude/ensure-open");
    EXPECT_EQ(opened["opened_via"], "already-open") << c.screen << " " << opened.dump();
    EXPECT_EQ(opened["ready"], c.ready) << c.screen;
  }
  rig().set_agent_state("claude", {{"screen", "continue-in-browser"}});
  rig().wait_until([&] { return get("/claude/auth-page-state").value("state", "") == "continue-in-browser"; }, 15s,
                   500ms);
  EXPECT_EQ(get("/claude/auth-page-state")["oauth_url"],
            "https://claude.ai/oauth/authorize?code=true&client_id=rig-client&response_type=code&state=rig-state");

  // A panel that never rendered: no frame shows it.
  rig().set_agent_state("claude", {{"screen", "loading"}});
  json unreached;
  rig().wait_until(
      [&] {
        unreached = get("/claude/auth-page-state");
        return unreached.value("reachable", true) == false;
      },
      15s, 500ms);
  EXPECT_EQ(unreached["ok"], false) << unreached.dump();
  EXPECT_EQ(unreached["state"], "unknown");
}

TEST_F(ClaudePanelRigTest, StartAuthPressesOneButtonWhenTwoPanelsShowIt) {
  rig().set_agent_state("claude", {{"screen", "signin-buttons"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  const std::string buttons =
      "(function(){return document.querySelector('[data-rig-click=\"subscription\"]')?'button':'';})()";
  ASSERT_TRUE(frames_answer(buttons, 2));

  const json found = post("/claude/find-auth-button");
  EXPECT_EQ(found["ok"], true) << found.dump();
  EXPECT_EQ(found["clicked"], false);
  EXPECT_EQ(found["detail"], "HILITE_ONLY:Claude.ai Subscription");

  json answer = post("/claude/start-auth");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["clicked"], true);
  EXPECT_EQ(answer["detail"], "HILITE_CLICK:Claude.ai Subscription");
  ASSERT_TRUE(rig().wait_until([] { return sent("click").size() == 1; }, 10s));
  rig().wait_until([] { return false; }, 2s);  // a second press would have fired by now
  const auto clicks = sent("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["what"], "subscription");
  // That panel moved on to the browser hand-off; the other still offers the button.
  EXPECT_TRUE(frames_answer(buttons, 1));
  EXPECT_EQ(answers("(function(){return /continue in browser/i.test(document.body.innerText)?'x':'';})()").size(),
            1u);
}

TEST_F(ClaudePanelRigTest, DetectStateReopensAPanelThatNeverRendered) {
  // The first panel stays on its loading screen; any panel opened after it shows the chat.
  rig().set_agent_state("claude", {{"panels", {{"1", {{"screen", "loading"}}}}}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  json answer = post("/claude/detect-state");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["state"], "chat-compose");
  EXPECT_EQ(answer["reachable"], true);
  EXPECT_EQ(answer["creds_authenticated"], false);
  ASSERT_EQ(answer["steps"].size(), 3u) << answer.dump();
  EXPECT_EQ(answer["steps"][0], json::parse(R"({"step":"scan /claude/auth-page-state","state":"unknown",
      "reachable":false})"));
  EXPECT_EQ(answer["steps"][1]["step"],
            "state=unknown \u2192 the Claude view isn't rendered \u2192 open a scratch tab + reopen Claude (1/3)");
  EXPECT_EQ(answer["steps"][2]["step"], "rescan (1/3)");
  EXPECT_EQ(answer["steps"][2]["state"], "chat-compose");
  EXPECT_EQ(answer["steps"][2]["ensure_open"], "extension-command") << answer.dump();
  // The scratch tab went with the clean editors after the loop.
  rig().wait_until(
      [] {
        for (const auto& label : tab_labels())
          if (label.starts_with("Untitled")) return false;
        return true;
      },
      10s);
  for (const auto& label : tab_labels()) EXPECT_FALSE(label.starts_with("Untitled")) << label;
}

TEST_F(ClaudePanelRigTest, ConversationsAndSessionsReadTheWorkbench) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_TRUE(frames_answer(kComposerText, 1));
  const json listed = get("/claude/conversations?fast=true");
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["count"], 1) << listed.dump();
  EXPECT_EQ(listed["_hints"]["related"][2], "/claude/contexts");

  // The first context that answers is reported, whichever frame it is.
  const json sessions = get("/claude/sessions");
  EXPECT_EQ(sessions["ok"], true) << sessions.dump();
  EXPECT_TRUE(sessions["contextIndex"].is_number_integer()) << sessions.dump();
  ASSERT_TRUE(sessions["data"].is_object()) << sessions.dump();
  EXPECT_TRUE(sessions["data"]["sessions"].is_array());
  EXPECT_TRUE(sessions["data"]["chatInputs"].is_number_integer());
  // In the workbench page the Claude tab is one of them, the active one.
  const auto scan = rig().eval_workbench(claude_session_scan_js());
  ASSERT_TRUE(scan) << scan.error();
  const json workbench = json::parse(*scan, nullptr, false);
  ASSERT_TRUE(workbench.is_object()) << *scan;
  bool active_claude = false;
  for (const auto& row : workbench["sessions"]) {
    active_claude = active_claude || (row["name"].get<std::string>().starts_with("Claude Code") && row["active"] == true);
  }
  EXPECT_TRUE(active_claude) << *scan;
}

}  // namespace
}  // namespace td::ai
