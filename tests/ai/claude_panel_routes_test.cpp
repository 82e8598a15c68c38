// The Claude panel routes over real HTTP against this build's control server, with the editor,
// the workspace and the sign-in check scripted: the sign-in automation refusals and the opt-in,
// the panel commands, the status with silent and answering workspaces and past its time limit,
// the conversation state's two passes, and each rung of the ensure-open ladder.

#include "ai/claude/claude_panel_routes.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_panel.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"

namespace td::ai {
namespace {

using nlohmann::json;

// What the driver asks of the editor, answered from the test's tables and recorded.
struct FakeEditor {
  std::mutex lock;
  std::vector<std::pair<std::string, json>> commands;  // command, args (null when none)
  std::expected<std::string, std::string> command_answer = std::string("OK");
  std::map<std::string, std::string> exec_answers;  // missing: the command failed
  json auth = json::object();
  std::vector<json> auth_answers;  // consumed one per check when not empty
  bool auth_hangs_first = false;
  int auth_checks = 0;
  // Per script, in call order: the answer each frame gives ({context, text}); the accept test picks.
  std::function<std::vector<std::pair<std::int64_t, std::string>>(const std::string& script)> frames;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> evaluated;  // script, ids
  std::function<std::string(const std::string& script)> eval_answer = [](const std::string&) { return ""; };
  json tabs = json{{"ok", true}, {"tabs", json::array()}};
  int tab_listings = 0;
  std::vector<std::int64_t> activated;
  int sweeps = 0;
  json swept = json{{"ok", true}, {"closed", json::array({"Untitled-1"})}};

  ClaudePanelSteps steps() {
    ClaudePanelSteps s;
    s.command = [this](std::string command,
                       std::optional<json> args) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      std::lock_guard guard(lock);
      commands.emplace_back(command, args.value_or(json()));
      co_return command_answer;
    };
    s.exec = [this](std::string command, std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<std::string>> {
      std::lock_guard guard(lock);
      const auto it = exec_answers.find(command);
      if (it == exec_answers.end()) co_return std::nullopt;
      co_return it->second;
    };
    s.auth_check = [this]() -> boost::asio::awaitable<json> {
      const int call = ++auth_checks;
      if (auth_hangs_first && call == 1) co_await base::sleep_for(std::chrono::seconds(30));
      if (!auth_answers.empty()) {
        json next = auth_answers.front();
        auth_answers.erase(auth_answers.begin());
        co_return next;
      }
      co_return auth;
    };
    s.find = [this](std::string script, webview::AcceptTest accept) -> boost::asio::awaitable<FoundContext> {
      if (!frames) co_return std::nullopt;
      for (const auto& [context, text] : frames(script)) {
        if (accept(text)) co_return std::pair<std::int64_t, std::string>{context, text};
      }
      co_return std::nullopt;
    };
    s.eval_in = [this](std::string script,
                       std::vector<std::int64_t> ids) -> boost::asio::awaitable<std::vector<webview::ContextAnswer>> {
      evaluated.emplace_back(script, ids);
      std::vector<webview::ContextAnswer> out;
      for (const auto id : ids) out.push_back({id, eval_answer(script)});
      co_return out;
    };
    s.list_tabs = [this]() -> boost::asio::awaitable<json> {
      ++tab_listings;
      co_return tabs;
    };
    s.activate_tab = [this](std::int64_t index) -> boost::asio::awaitable<json> {
      activated.push_back(index);
      co_return json{{"ok", true}};
    };
    s.close_untitled = [this]() -> boost::asio::awaitable<json> {
      ++sweeps;
      co_return swept;
    };
    return s;
  }
};

class ClaudePanelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    install_claude_panel_routes();
    std::filesystem::remove(base::dirs_path("setup-flags.json"));
  }
  void TearDown() override { std::filesystem::remove(base::dirs_path("setup-flags.json")); }

  json call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    const test::Reply reply = harness_.send(method, path, std::move(body));
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");  // the front door's own warning on these routes
    return answer;
  }
  json post(const std::string& path, std::optional<std::string> body = std::nullopt) {
    return call("POST", path, std::move(body));
  }

  static void write_flags(const std::string& text) {
    std::filesystem::create_directories(base::dirs_path("setup-flags.json").parent_path());
    std::ofstream(base::dirs_path("setup-flags.json")) << text;
  }

  test::DispatchHarness harness_;
  FakeEditor editor_;
  base::ScopedInstall<ClaudePanelSteps> steps_{claude_panel_steps(), editor_.steps()};
  base::ScopedInstall<ClaudePanelTiming> timing_{
      claude_panel_timing(), ClaudePanelTiming{.status_limit = std::chrono::milliseconds(15'000),
                                               .exec_limit = std::chrono::milliseconds(3'000),
                                               .probe_limit = std::chrono::milliseconds(5'000),
                                               .settle = std::chrono::milliseconds(1),
                                               .activity_settle = std::chrono::milliseconds(1)}};
};

TEST_F(ClaudePanelRoutes, SignInAutomationIsRefusedHereAndNeedsTheOptIn) {
  // No flags file: the scan refuses on its own; the three others are skipped without reading the body.
  EXPECT_EQ(post("/claude/uia-scan", "{}"), json::parse(R"({"error":"windows only","ok":false})"));
  EXPECT_EQ(post("/claude/uia-scan", "not json"), json::parse(R"({"error":"windows only","ok":false})"));
  const std::pair<const char*, const char*> refusals[] = {
      {"/claude/uia-authorize", "not clicking in the user's browser"},
      {"/claude/authorize-tab-enter", "not sending Tab/Enter to the user's browser"},
      {"/claude/authorize-in-browser", "not auto-clicking Authorize"},
  };
  for (const auto& [path, words] : refusals) {
    EXPECT_EQ(post(path, R"({"hwnd":12345})"),
              json({{"ok", false},
                    {"skipped", true},
                    {"reason", fmt::format("assisted_signin flag is off (release default): {}. POST /setup/flags "
                                           "{{\"assisted_signin\": true}} to enable.",
                                           words)}}))
        << path;
  }
  write_flags(R"({"assisted_signin":"yes"})");  // only the boolean turns it on
  EXPECT_EQ(post("/claude/authorize-in-browser")["skipped"], true);

  write_flags(R"({"assisted_signin":true})");
  const test::Reply none = harness_.send("POST", "/claude/authorize-tab-enter", R"({"hwnd":0})");
  json none_answer = none.json();
  none_answer.erase("_safety");
  EXPECT_EQ(none_answer.dump(), R"({"auto_detect":true,"error":"no consent window found","ok":false})");
  for (const char* body : {"{}", R"({"hwnd":"12"})", "not json"}) {
    EXPECT_EQ(post("/claude/authorize-tab-enter", body),
              json({{"auto_detect", true}, {"error", "no consent window found"}, {"ok", false}}))
        << body;
  }
  const json given = post("/claude/authorize-tab-enter", R"({"hwnd":12345})");
  EXPECT_EQ(given["ok"], false);
  EXPECT_EQ(given["hwnd"], 12345);
  EXPECT_EQ(given["auto_detected"], false);
  EXPECT_EQ(given["uia"], json({{"ok", false}, {"error", "windows only"}}));
  EXPECT_EQ(given["_hints"]["related"],
            json({"/claude/authorize-in-browser", "/claude/uia-authorize", "/claude/auth-status"}));
  EXPECT_EQ(post("/claude/uia-authorize", "{}"), json({{"ok", false}, {"error", "windows only"}}));
  EXPECT_EQ(post("/claude/authorize-in-browser", R"({"dry_run":true})"),
            json({{"ok", false}, {"error", "claude_authorize_in_browser is not available on Linux"}}));
  EXPECT_TRUE(editor_.commands.empty());
}

TEST_F(ClaudePanelRoutes, PanelCommandsSendOneCommandAndReportTheAnswer) {
  editor_.command_answer = std::string(R"({"ok":true})");
  const json opened = post("/claude/open");
  EXPECT_EQ(opened["ok"], true);
  EXPECT_EQ(opened["panel_opened"], true);
  EXPECT_EQ(opened["output"], R"({"ok":true})");
  EXPECT_EQ(opened["_hints"]["related"],
            json({"/claude/ensure-open", "/claude/open-with-message", "/claude/focus", "/claude/status"}));
  const json focused = post("/claude/focus");
  EXPECT_EQ(focused["focused"], true);
  EXPECT_FALSE(focused.contains("panel_opened"));
  EXPECT_EQ(post("/claude/new-conversation")["new_conversation"], true);
  // Blanks are sent as they are, as the second element after null.
  EXPECT_EQ(post("/claude/open-with-message", R"({"message":"  "})")["message_prefilled"], true);
  ASSERT_EQ(editor_.commands.size(), 4u);
  EXPECT_EQ(editor_.commands[0], (std::pair<std::string, json>{"claude-vscode.editor.open", nullptr}));
  EXPECT_EQ(editor_.commands[1].first, "claude-vscode.focus");
  EXPECT_EQ(editor_.commands[2].first, "claude-vscode.newConversation");
  EXPECT_EQ(editor_.commands[3], (std::pair<std::string, json>{"claude-vscode.editor.open", json::array({nullptr, "  "})}));

  editor_.command_answer = std::unexpected(std::string("velk-vscode did not answer /command within 10s"));
  const std::pair<const char*, const char*> failures[] = {
      {"/claude/open", "Failed to open Claude Code: "},
      {"/claude/focus", "Failed to focus Claude Code: "},
      {"/claude/new-conversation", "Failed to start new conversation: "},
  };
  for (const auto& [path, prefix] : failures) {
    const json failed = post(path);
    EXPECT_EQ(failed["ok"], false) << path;
    EXPECT_EQ(failed["error"], std::string(prefix) + "velk-vscode did not answer /command within 10s") << path;
  }

  editor_.commands.clear();
  for (const char* body : {R"({"message":""})", "{}", "not json", R"({"message":7})"}) {
    EXPECT_EQ(post("/claude/open-with-message", body), json({{"error", "missing 'message' field"}})) << body;
  }
  EXPECT_EQ(post("/claude/open-with-message"), json({{"error", "missing 'message' field"}}));
  EXPECT_TRUE(editor_.commands.empty());
}

TEST_F(ClaudePanelRoutes, StatusOfASilentAndOfAnAnsweringWorkspace) {
  // Nothing answers: every probe at its default, and no warning.
  json silent = call("GET", "/claude/status");
  ASSERT_TRUE(silent["duration_ms"].is_number_unsigned()) << silent.dump();
  silent.erase("duration_ms");
  EXPECT_EQ(silent["_hints"]["related"],
            json({"/claude/auth-check", "/claude/detect-auth-failure", "/claude/start-auth", "/claude/inject-creds"}));
  silent.erase("_hints");
  EXPECT_EQ(silent, json({{"ok", true},
                          {"installed", false},
                          {"version", "unknown"},
                          {"extension_version", "unknown"},
                          {"authenticated", false},
                          {"has_token", false},
                          {"token_expired", false},
                          {"active_session", false}}));

  editor_.exec_answers = {
      {"which claude 2>/dev/null", "/home/velk/.local/bin/claude\n"},
      {"claude --version 2>/dev/null", "  2.1.3 (Claude Code)\n"},
      {"ls -d ~/.local/share/code-server/extensions/anthropic.claude-code-* 2>/dev/null | sed -E 's/.*claude-code-//; "
       "s/-(linux|win32|darwin|alpine).*$//' | sort -V | tail -1",
       "1.0.10\n"},
  };
  editor_.auth = {{"authenticated", "yes"}, {"has_token", true}, {"token_expired", false}};
  // The composer probe takes only the exact word.
  editor_.frames = [](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script != claude_composer_probe_js()) return {};
    return {{1, "active"}, {2, " ACTIVE"}, {3, "ACTIVE"}};
  };
  const json answering = call("GET", "/claude/status");
  EXPECT_EQ(answering["installed"], true);
  EXPECT_EQ(answering["version"], "2.1.3 (Claude Code)");
  EXPECT_EQ(answering["extension_version"], "1.0.10");
  EXPECT_EQ(answering["authenticated"], false);  // not a boolean
  EXPECT_EQ(answering["has_token"], true);
  EXPECT_EQ(answering["active_session"], true);
  EXPECT_FALSE(answering.contains("warning"));

  // An empty version output is a version; an empty `which` output is not an install.
  editor_.exec_answers = {{"which claude 2>/dev/null", ""}, {"claude --version 2>/dev/null", ""}};
  editor_.frames = [](const std::string&) -> std::vector<std::pair<std::int64_t, std::string>> {
    return {{1, "active"}, {2, "ACTIVE "}};
  };
  const json empty = call("GET", "/claude/status");
  EXPECT_EQ(empty["installed"], false);
  EXPECT_EQ(empty["version"], "");
  EXPECT_EQ(empty["active_session"], false);
}

TEST_F(ClaudePanelRoutes, StatusPastItsLimitAnswersFromAFreshSignInCheck) {
  base::ScopedInstall<ClaudePanelTiming> short_limit{
      claude_panel_timing(), [](ClaudePanelTiming& t) { t.status_limit = std::chrono::milliseconds(200); }};
  editor_.exec_answers = {{"which claude 2>/dev/null", "/usr/bin/claude"}};
  editor_.auth_hangs_first = true;
  editor_.auth = {{"authenticated", true}, {"has_token", true}, {"token_expired", false}};
  json answer = call("GET", "/claude/status");
  EXPECT_EQ(editor_.auth_checks, 2);
  EXPECT_GE(answer["duration_ms"].get<std::uint64_t>(), 200u);
  answer.erase("duration_ms");
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"installed", false},
                          {"version", "unknown"},
                          {"authenticated", true},
                          {"has_token", true},
                          {"token_expired", false},
                          {"active_session", false},
                          {"warning", std::string(kStatusTimeoutWarning)}}));
}

TEST_F(ClaudePanelRoutes, SubmitRouteAsksEveryFrameButPressesInOne) {
  editor_.frames = [](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script != claude_message_find_js()) return {};
    return {{2, R"({"ok":false,"error":"no_input"})"}, {5, R"({"ok":true})"}, {9, R"({"ok":true})"}};
  };
  editor_.eval_answer = [](const std::string&) { return "enter"; };
  const json pressed = post("/claude/submit");
  EXPECT_EQ(pressed["ok"], true);
  EXPECT_EQ(pressed["method"], "enter");
  EXPECT_EQ(pressed["contextIndex"], 5);
  EXPECT_EQ(pressed["_hints"]["related"], json({"/claude/send", "/claude/inject-message", "/claude/focus"}));
  ASSERT_EQ(editor_.evaluated.size(), 1u);
  EXPECT_EQ(editor_.evaluated[0].first, claude_submit_js());
  EXPECT_EQ(editor_.evaluated[0].second, std::vector<std::int64_t>{5});

  editor_.frames = nullptr;
  editor_.evaluated.clear();
  const json failed = post("/claude/submit");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], std::string(kNoComposeBox));
  EXPECT_TRUE(editor_.evaluated.empty());
}

TEST_F(ClaudePanelRoutes, ConversationStatePrefersTheFocusedPageAndAlwaysCarriesPendingQuestions) {
  const std::string state = R"({"ready":true,"compose_text":"","compose_empty":true,"input_count":1,"turns":2,)"
                            R"("msgs":2,"answering":false})";
  std::vector<std::string> asked;
  editor_.frames = [&](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    asked.push_back(script);
    if (script == claude_conversation_state_guarded_js()) {
      return {{3, R"({"ready":false,"not_focused":true})"}, {6, state}};
    }
    return {{3, state}, {6, state}};
  };
  json found = call("GET", "/claude/conversation-state");
  EXPECT_EQ(found["contextIndex"], 6);
  EXPECT_EQ(found["ok"], true);
  EXPECT_EQ(found["turns"], 2);
  EXPECT_TRUE(found.contains("pending_questions"));
  EXPECT_EQ(found["_hints"]["related"], json({"/claude/open", "/claude/new-conversation", "/claude/inject",
                                               "/claude/submit", "/claude/auth-page-state"}));
  EXPECT_EQ(asked.size(), 1u);  // the focused pass found it

  // No focused page: the plain pass, first accepted.
  asked.clear();
  editor_.frames = [&](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    asked.push_back(script);
    if (script == claude_conversation_state_guarded_js()) return {{3, R"({"ready":false,"not_focused":true})"}};
    return {{3, state}, {6, state}};
  };
  EXPECT_EQ(call("GET", "/claude/conversation-state")["contextIndex"], 3);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], claude_conversation_state_js());

  editor_.frames = nullptr;
  const json none = call("GET", "/claude/conversation-state");
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["ready"], false);
  EXPECT_TRUE(none.contains("_hint"));
  EXPECT_TRUE(none.contains("pending_questions"));
  EXPECT_FALSE(none.contains("contextIndex"));
}

// ---- the ensure-open ladder ----

// A workbench whose panel shows once `opens_after` levers have been pulled; the levers present are
// listed by name ("open", "activity", "new-session").
struct Workbench {
  FakeEditor& editor;
  std::set<std::string> levers;
  std::string shows = "ready-input";
  int pulls = 0;
  int opens_after = 1'000;

  void attach() {
    editor.frames = [this](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
      if (script == claude_panel_ready_js()) return {{4, pulls >= opens_after ? shows : "not-ready"}};
      for (const char* which : {"open", "activity", "new-session"}) {
        if (script == claude_panel_click_js(which, false)) return {{4, levers.contains(which) ? "present" : "no"}};
      }
      return {};
    };
    editor.eval_answer = [this](const std::string& script) -> std::string {
      ++pulls;
      if (script == claude_panel_click_js("open", true)) return "clicked-open";
      if (script == claude_panel_click_js("activity", true)) return "clicked-activity";
      if (script == claude_panel_click_js("new-session", true)) return "clicked-new-session";
      return "";
    };
  }
};

json step(int tier, const char* action) { return json{{"tier", tier}, {"action", action}}; }
json step(int tier, const char* action, const char* name, json value) {
  return json{{"tier", tier}, {"action", action}, {name, std::move(value)}};
}

TEST_F(ClaudePanelRoutes, EnsureOpenWhenThePanelAlreadyShows) {
  Workbench bench{editor_, {}, "ready-auth", 0, 0};
  bench.attach();
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["_hints"]["related"],
            json({"/claude/open", "/claude/find-auth-button", "/claude/start-auth", "/claude/type-and-submit"}));
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"opened_via", "already-open"},
                          {"ready", "ready-auth"},
                          {"steps", {step(-1, "already open: no new tab")}}}));
  EXPECT_EQ(editor_.tab_listings, 0);
  EXPECT_TRUE(editor_.commands.empty());
}

TEST_F(ClaudePanelRoutes, EnsureOpenBringsAnExistingClaudeTabForward) {
  Workbench bench{editor_};
  bench.attach();
  editor_.tabs = json::parse(R"({"ok":true,"tabs":[{"label":"claude notes.md","index":0},{"label":"main.cpp","index":1},
      {"label":"Claude Code","index":"2"},{"label":"Claude Code","index":3},{"label":"Claude Code","index":4}]})");
  // Activation is a pull that makes the panel show.
  base::ScopedInstall<ClaudePanelSteps> steps{claude_panel_steps(), [&](ClaudePanelSteps& s) {
    s.activate_tab = [&](std::int64_t index) -> boost::asio::awaitable<json> {
      editor_.activated.push_back(index);
      ++bench.pulls;
      co_return json{{"ok", true}};
    };
  }};
  bench.opens_after = 1;
  json answer = post("/claude/ensure-open");
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"opened_via", "existing-tab-activated"},
                          {"ready", "ready-input"},
                          {"steps", {step(-1, "existing background Claude tab activated")}}}));
  EXPECT_EQ(editor_.activated, std::vector<std::int64_t>{3});
  EXPECT_TRUE(editor_.commands.empty());
}

TEST_F(ClaudePanelRoutes, EnsureOpenScratchTabRungSweepsAfterConfirming) {
  Workbench bench{editor_};
  bench.attach();
  // The extension command does nothing; the open button is found only once a scratch tab is open.
  base::ScopedInstall<ClaudePanelSteps> steps{claude_panel_steps(), [&](ClaudePanelSteps& s) {
    s.command = [&](std::string command, std::optional<json>) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      editor_.commands.emplace_back(command, nullptr);
      if (command == "workbench.action.files.newUntitledFile") bench.levers.insert("open");
      co_return std::string("OK");
    };
  }};
  bench.opens_after = 1;
  json answer = post("/claude/ensure-open");
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"opened_via", "scratch-tab+open-button"},
                          {"ready", "ready-input"},
                          {"steps",
                           {step(0, "claude-vscode.editor.open (:8821)"),
                            step(1, "click 'Claude Code: Open'", "hit", false),
                            step(2, "open scratch tab (newUntitledFile) \u2192 retry open-button"),
                            step(2, "scratch sweep", "closed", json::array({"Untitled-1"}))}}}));
  EXPECT_EQ(editor_.sweeps, 1);
  ASSERT_EQ(editor_.evaluated.size(), 1u);  // one click, in the one frame that has the button
  EXPECT_EQ(editor_.evaluated[0].second, std::vector<std::int64_t>{4});
}

TEST_F(ClaudePanelRoutes, EnsureOpenThatNeverConfirmsShowsEveryRung) {
  Workbench bench{editor_, {"activity"}};
  bench.attach();
  editor_.tabs = json::parse(R"({"ok":true,"tabs":[{"label":"Claude Code","index":2}]})");
  json answer = post("/claude/ensure-open");
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", false},
                          {"error", std::string(kNotConfirmedOpen)},
                          {"steps",
                           {step(-1, "existing Claude tab activated but no input, falling through"),
                            step(0, "claude-vscode.editor.open (:8821)"),
                            step(1, "click 'Claude Code: Open'", "hit", false),
                            step(2, "open scratch tab (newUntitledFile) \u2192 retry open-button"),
                            step(3, "click Claude activity-bar icon", "hit", true),
                            step(3, "click '+ New session'", "hit", false)}}}));
  EXPECT_EQ(editor_.activated, std::vector<std::int64_t>{2});
  ASSERT_EQ(editor_.commands.size(), 2u);
  EXPECT_EQ(editor_.commands[0].first, "claude-vscode.editor.open");
  EXPECT_EQ(editor_.commands[1].first, "workbench.action.files.newUntitledFile");
  EXPECT_EQ(editor_.sweeps, 1);  // tier 3 sweeps whether or not it confirms
}

}  // namespace
}  // namespace td::ai

namespace td::ai {
namespace {

TEST_F(ClaudePanelRoutes, ContextsWithNoConversationOpen) {
  EXPECT_EQ(call("GET", "/claude/contexts"),
            json({{"ok", true},
                  {"count", 0},
                  {"contexts", json::array()},
                  {"_hints",
                   {{"note",
                     "Each Claude conversation tab is one execution context. ordinal N == editor tab N (open order). "
                     "Type into one with POST /claude/inject {text, context_index:<context_id>}: deterministic, no "
                     "foreground/visibility needed."},
                    {"related", {"/claude/inject", "/claude/tabs", "/claude/tabs/activate"}}}}}));
}

TEST_F(ClaudePanelRoutes, ContextsAreNumberedInTheOrderFound) {
  // Frames answer in any order; only those with a compose box count, listed by context id.
  base::ScopedInstall<ClaudeConversationSources> sources(claude_conversation_sources(), [](ClaudeConversationSources& s) {
    s.compose_probe = [](std::string) -> boost::asio::awaitable<std::vector<webview::ContextAnswer>> {
      co_return std::vector<webview::ContextAnswer>{
          {31, json{{"hasInput", true}, {"compose", "third"}}.dump()},
          {7, json{{"hasInput", true}, {"compose", "first"}}.dump()},
          {12, json{{"hasInput", false}}.dump()},
          {19, json{{"hasInput", true}, {"compose", ""}}.dump()},
      };
    };
  });
  const json answer = call("GET", "/claude/contexts");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["count"], 3);
  EXPECT_EQ(answer["contexts"], json::parse(R"([
      {"ordinal": 0, "context_id": 7, "compose_text": "first"},
      {"ordinal": 1, "context_id": 19, "compose_text": ""},
      {"ordinal": 2, "context_id": 31, "compose_text": "third"}])"));
  EXPECT_EQ(answer["_hints"]["related"], json({"/claude/inject", "/claude/tabs", "/claude/tabs/activate"}));
}

}  // namespace
}  // namespace td::ai
