// The Claude panel routes over real HTTP against this build's control server, with the editor
// where it really answers: the stand-in editor extension over loopback HTTP takes the commands
// and runs the status probes in a fixture home, the workbench and the Claude panel frames answer
// on the frame bus, and the sign-in check reads a scripted workspace. Covered: the sign-in
// automation refusals and the opt-in, the panel commands, the status with silent and answering
// workspaces and past its time limit, the conversation state's two passes, and each rung of the
// ensure-open ladder.

#include "ai/claude/claude_panel_routes.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "ai/claude/claude_tab_actions.h"
#include "ai/claude/claude_tabs.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "webview/eval/frame_eval.h"
#include "support/editor_front.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The context id the workbench answers from; the panel frames take the ids each test gives.
constexpr std::int64_t kWorkbench = 100;

// The editor's frames on the frame bus: the workbench at code-server's address, which shows the
// tab strip and answers every other script with an empty object (so that no search goes past the
// frame bus), and the Claude panel frames, whose answers the test's function gives per script.
// A script sent to given frames reaches only those. Every script and its frames are kept.
struct PanelFrames {
  using Panels = std::function<std::vector<std::pair<std::int64_t, std::string>>(const std::string& script)>;
  std::mutex lock;
  std::string workbench_url;
  Panels panels;
  json tabs = json{{"ok", true}, {"tabs", json::array()}};
  // The scratch reaper's click and the strip's labels after it.
  json untitled_click = json{{"ok", true}, {"clicked", json::array({"Untitled-1"})},
                             {"before", json::array({"Untitled-1", "Claude Code"})}};
  json labels_after = json{{"ok", true}, {"labels", json::array({"Claude Code"})}};
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> sent;

  // The bus's evaluator is a plain function, so what the frames answer lives here, one test at a time.
  static PanelFrames& current() {
    static PanelFrames frames;
    return frames;
  }
  void reset() {
    std::lock_guard guard(lock);
    panels = nullptr;
    tabs = json{{"ok", true}, {"tabs", json::array()}};
    sent.clear();
  }
  void set_panels(Panels answers) {
    std::lock_guard guard(lock);
    panels = std::move(answers);
  }
  void set_tabs(json strip) {
    std::lock_guard guard(lock);
    tabs = std::move(strip);
  }
  // The frames a script was sent to, each time it was sent.
  std::vector<std::vector<std::int64_t>> sends_of(const std::string& script) {
    std::lock_guard guard(lock);
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& [text, ids] : sent) {
      if (text == script) out.push_back(ids);
    }
    return out;
  }
  // The scripts sent to given frames only, in order.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> targeted() {
    std::lock_guard guard(lock);
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
    for (const auto& entry : sent) {
      if (!entry.second.empty()) out.push_back(entry);
    }
    return out;
  }
  std::size_t count_of(const std::string& script) { return sends_of(script).size(); }
  std::vector<std::string> scripts() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& entry : sent) out.push_back(entry.first);
    return out;
  }

  std::string workbench_answer(const std::string& script) {
    if (script == "location.href") return workbench_url;
    if (script == claude_tab_bar_script()) return tabs.dump();
    if (script == untitled_close_script()) return untitled_click.dump();
    if (script == tab_labels_script()) return labels_after.dump();
    return "{}";
  }

  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script,
                                                                          std::vector<std::int64_t> ids,
                                                                          std::uint64_t) {
    PanelFrames& self = current();
    std::vector<webview::FrameEval> frames;
    {
      std::lock_guard guard(self.lock);
      self.sent.emplace_back(script, ids);
      frames.push_back(testing::workbench_answer_at(self.workbench_url, self.workbench_answer(script), kWorkbench));
      if (self.panels) {
        for (const auto& [context, text] : self.panels(script)) {
          const std::string origin = fmt::format("vscode-webview://claude-{}", context);
          frames.push_back({.origin = origin, .url = origin + "/index.html?id=claude", .value = text, .ctx = context,
                            .ok = true});
        }
      }
    }
    if (!ids.empty()) {
      std::erase_if(frames, [&](const webview::FrameEval& frame) { return std::ranges::find(ids, frame.ctx) == ids.end(); });
    }
    co_return frames;
  }
};

// What the sign-in check reads in the workspace: the Claude tool's status and the credentials
// file; one status read (by its number) can be held until the test lets it go. The panel's other
// commands (the status's probes of the tool and the extension) run in the fixture's workspace.
struct SignInWorkspace {
  std::mutex lock;
  workspace::ExecResult status = std::unexpected(std::string("exit 127: claude: command not found"));
  workspace::ExecResult credentials = std::unexpected(std::string("exit 1: "));
  int status_reads = 0;
  int held_read = 0;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  bool let_go_done = false;

  workspace::ExecResult run(const std::string& command) {
    if (command != kClaudeStatusCommand && command != kClaudeCredentialsRead) return workspace::wsl_exec_velk(command);
    std::unique_lock guard(lock);
    if (command != kClaudeStatusCommand) return credentials;
    const bool held = ++status_reads == held_read;
    guard.unlock();
    if (held) release.wait_for(30s);
    guard.lock();
    return status;
  }
  int reads() {
    std::lock_guard guard(lock);
    return status_reads;
  }
  void let_go() {
    std::lock_guard guard(lock);
    if (!let_go_done) {
      let_go_done = true;
      released.set_value();
    }
  }
};

// A small executable in the fixture home's own bin folder, which the workspace's login shell
// puts first on its path.
void write_program(const std::filesystem::path& home, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(home / "bin");
  const auto path = home / "bin" / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

class ClaudePanelRoutes : public testing::ClaudeEditorTest {
 protected:
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    PanelFrames::current().reset();
    {
      std::lock_guard guard(PanelFrames::current().lock);
      PanelFrames::current().workbench_url = testing::ClaudeEditorFrames::at_code_server().workbench_url;
    }
    frame_bus_.emplace(td::test::frame_bus_slot(), td::test::editor_frame_bus(&PanelFrames::evaluate));
    claude_auth_cache_clear();
    // The workspace's login shell finds the home's own programs, and the system's, and no others.
    std::ofstream(ext_->home() / ".bash_profile") << "PATH=\"$HOME/bin:/usr/bin:/bin\"\n";
    harness_.emplace();
    install_claude_panel_routes(panel_);
    std::filesystem::remove(base::dirs_path("setup-flags.json"));
  }
  void TearDown() override {
    signin_.let_go();
    std::filesystem::remove(base::dirs_path("setup-flags.json"));
    harness_.reset();
    ClaudeEditorTest::TearDown();
    frame_bus_.reset();
    PanelFrames::current().reset();
    claude_auth_cache_clear();
  }
  void let_go() override { signin_.let_go(); }

  json call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    const test::Reply reply = harness_->send(method, path, std::move(body));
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

  // The commands the extension was sent, with their arguments (null when none).
  std::vector<std::pair<std::string, json>> commands() const {
    std::vector<std::pair<std::string, json>> out;
    for (const json& request : ext_->requests_to("/command")) {
      const json& body = request["body"];
      out.emplace_back(body.value("command", ""), body.contains("args") ? body["args"] : json());
    }
    return out;
  }
  std::vector<std::string> command_names() const {
    std::vector<std::string> out;
    for (const auto& [command, args] : commands()) out.push_back(command);
    return out;
  }

  // The extension's answer to every command from now on ({} restores its own).
  void commands_answer(json how) { ext_->behave("/command", std::move(how)); }

  PanelFrames& frames() { return PanelFrames::current(); }

  std::optional<base::ScopedInstall<webview::FrameBus>> frame_bus_;
  SignInWorkspace signin_;
  // The routes' owner: the sign-in reads go to the scripted workspace; the ladder's pauses are a
  // millisecond, the limits the program's.
  ClaudePanel::Boundaries boundaries() {
    return {.clock = base::system_clock(),
            .run = [this](const std::string& command) { return signin_.run(command); },
            .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()};
  }
  static ClaudePanelTiming timing() {
    return ClaudePanelTiming{.status_limit = std::chrono::milliseconds(15'000),
                             .exec_limit = std::chrono::milliseconds(3'000),
                             .probe_limit = std::chrono::milliseconds(5'000),
                             .settle = std::chrono::milliseconds(1),
                             .activity_settle = std::chrono::milliseconds(1)};
  }
  ClaudePanel panel_{boundaries(), {.panel = timing()}};
  std::optional<test::DispatchHarness> harness_;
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
  const test::Reply none = harness_->send("POST", "/claude/authorize-tab-enter", R"({"hwnd":0})");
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
  EXPECT_TRUE(commands().empty());
}

TEST_F(ClaudePanelRoutes, PanelCommandsSendOneCommandAndReportTheAnswer) {
  commands_answer({{"status", 200}, {"body", R"({"ok":true})"}});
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
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (std::pair<std::string, json>{"claude-vscode.editor.open", nullptr}));
  EXPECT_EQ(sent[1].first, "claude-vscode.focus");
  EXPECT_EQ(sent[2].first, "claude-vscode.newConversation");
  EXPECT_EQ(sent[3], (std::pair<std::string, json>{"claude-vscode.editor.open", json::array({nullptr, "  "})}));

  const std::string refusal = R"({"ok":false,"error":"no editor window"})";
  commands_answer({{"status", 200}, {"body", refusal}});
  const std::tuple<const char*, const char*, const char*> failures[] = {
      {"/claude/open", "claude-vscode.editor.open", "Failed to open Claude Code: "},
      {"/claude/focus", "claude-vscode.focus", "Failed to focus Claude Code: "},
      {"/claude/new-conversation", "claude-vscode.newConversation", "Failed to start new conversation: "},
  };
  for (const auto& [path, command, prefix] : failures) {
    const json failed = post(path);
    EXPECT_EQ(failed["ok"], false) << path;
    EXPECT_EQ(failed["error"], fmt::format("{}velk-vscode refused {}: {}", prefix, command, refusal)) << path;
  }

  const std::size_t before = commands().size();
  for (const char* body : {R"({"message":""})", "{}", "not json", R"({"message":7})"}) {
    EXPECT_EQ(post("/claude/open-with-message", body), json({{"error", "missing 'message' field"}})) << body;
  }
  EXPECT_EQ(post("/claude/open-with-message"), json({{"error", "missing 'message' field"}}));
  EXPECT_EQ(commands().size(), before);
}

TEST_F(ClaudePanelRoutes, StatusOfASilentAndOfAnAnsweringWorkspace) {
  // No Claude in the workspace and no sign-in: every probe at its default, and no warning.
  json silent = call("GET", "/claude/status");
  ASSERT_TRUE(silent["duration_ms"].is_number_unsigned()) << silent.dump();
  silent.erase("duration_ms");
  EXPECT_EQ(silent["_hints"]["related"],
            json({"/claude/auth-check", "/claude/detect-auth-failure", "/claude/start-auth", "/claude/inject-creds"}));
  // The hints read note first and the related routes last.
  const std::string raw = harness_->send("GET", "/claude/status").body;
  const auto note = raw.find("\"note\":\"VS Code extension auth");
  const auto next = raw.find("\"if_not_authenticated\":");
  const auto related = raw.find("\"related\":[\"/claude/auth-check\"");
  EXPECT_TRUE(note != std::string::npos && note < next && next < related && related != std::string::npos) << raw;
  silent.erase("_hints");
  EXPECT_EQ(silent, json({{"ok", true},
                          {"installed", false},
                          {"version", "unknown"},
                          {"extension_version", "unknown"},
                          {"authenticated", false},
                          {"has_token", false},
                          {"token_expired", false},
                          {"active_session", false}}));

  // The tool, two installs of the extension, and credentials whose token has run out.
  const auto home = ext_->home();
  write_program(home, "claude", "[ \"$1\" = --version ] && printf '  2.1.3 (Claude Code)\\n'\nexit 0\n");
  for (const char* install : {"anthropic.claude-code-1.0.9-linux-x64", "anthropic.claude-code-1.0.10-linux-x64"}) {
    std::filesystem::create_directories(home / ".local/share/code-server/extensions" / install);
  }
  {
    std::lock_guard guard(signin_.lock);
    signin_.credentials = std::string(R"({"claudeAiOauth":{"accessToken":"sk-ant-test","expiresAt":1}})");
  }
  // The composer probe takes only the exact word.
  frames().set_panels([](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script != claude_composer_probe_js()) return {};
    return {{1, "active"}, {2, " ACTIVE"}, {3, "ACTIVE"}};
  });
  const json answering = call("GET", "/claude/status");
  EXPECT_EQ(answering["installed"], true);
  EXPECT_EQ(answering["version"], "2.1.3 (Claude Code)");
  EXPECT_EQ(answering["extension_version"], "1.0.10");
  EXPECT_EQ(answering["authenticated"], false);  // the token has expired
  EXPECT_EQ(answering["has_token"], true);
  EXPECT_EQ(answering["token_expired"], true);
  EXPECT_EQ(answering["active_session"], true);
  EXPECT_FALSE(answering.contains("warning"));

  // An empty version output is a version; an empty `which` output is not an install; a verdict
  // that is not a boolean is no sign-in.
  write_program(home, "which", "exit 0\n");
  write_program(home, "claude", "exit 0\n");
  {
    std::lock_guard guard(signin_.lock);
    signin_.status = std::string(R"({"loggedIn":"yes"})");
  }
  frames().set_panels([](const std::string&) -> std::vector<std::pair<std::int64_t, std::string>> {
    return {{1, "active"}, {2, "ACTIVE "}};
  });
  const json empty = call("GET", "/claude/status");
  EXPECT_EQ(empty["installed"], false);
  EXPECT_EQ(empty["version"], "");
  EXPECT_EQ(empty["active_session"], false);
  EXPECT_EQ(empty["authenticated"], false);
  EXPECT_EQ(empty["has_token"], false);
}

TEST_F(ClaudePanelRoutes, StatusPastItsLimitAnswersFromAFreshSignInCheck) {
  // Every probe of the workspace answers at once.
  ext_->behave("/exec", {{"status", 200},
                         {"body", json{{"stdout", "/usr/bin/claude\n"},
                                       {"stderr", ""},
                                       {"exitCode", 0},
                                       {"timedOut", false},
                                       {"truncated", false}}
                                      .dump()}});
  // A first status finds the extension (and reads a sign-in that fails), so that the timed one
  // spends its limit on the held sign-in read alone.
  EXPECT_FALSE(call("GET", "/claude/status").contains("warning"));
  // The routes now serve an owner whose status is limited to a second.
  ClaudePanelTiming second = timing();
  second.status_limit = std::chrono::milliseconds(1'000);
  const ClaudePanel short_limit(boundaries(), {.panel = second});
  install_claude_panel_routes(short_limit);
  int held = 0;
  {
    std::lock_guard guard(signin_.lock);
    held = signin_.status_reads + 1;
    signin_.held_read = held;
    signin_.status = std::string(R"({"loggedIn":true})");
  }
  json answer = call("GET", "/claude/status");
  EXPECT_EQ(signin_.reads(), held + 1);  // the held read, then a fresh one
  EXPECT_GE(answer["duration_ms"].get<std::uint64_t>(), 1'000u);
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
  frames().set_panels([](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script == claude_message_find_js()) {
      return {{2, R"({"ok":false,"error":"no_input"})"}, {5, R"({"ok":true})"}, {9, R"({"ok":true})"}};
    }
    if (script == claude_submit_js()) return {{2, "enter"}, {5, "enter"}, {9, "enter"}};
    return {};
  });
  const json pressed = post("/claude/submit");
  EXPECT_EQ(pressed["ok"], true);
  EXPECT_EQ(pressed["method"], "enter");
  EXPECT_EQ(pressed["contextIndex"], 5);
  EXPECT_EQ(pressed["_hints"]["related"], json({"/claude/send", "/claude/inject-message", "/claude/focus"}));
  const auto pressed_in = frames().targeted();
  ASSERT_EQ(pressed_in.size(), 1u);
  EXPECT_EQ(pressed_in[0].first, claude_submit_js());
  EXPECT_EQ(pressed_in[0].second, std::vector<std::int64_t>{5});

  frames().reset();
  const json failed = post("/claude/submit");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], std::string(kNoComposeBox));
  EXPECT_TRUE(frames().targeted().empty());
}

TEST_F(ClaudePanelRoutes, ConversationStatePrefersTheFocusedPageAndAlwaysCarriesPendingQuestions) {
  const std::string state = R"({"ready":true,"compose_text":"","compose_empty":true,"input_count":1,"turns":2,)"
                            R"("msgs":2,"answering":false})";
  const std::set<std::string> passes = {claude_conversation_state_guarded_js(), claude_conversation_state_js()};
  // The state passes the frames were asked, in order.
  auto asked = [&] {
    std::vector<std::string> out;
    for (const std::string& script : frames().scripts()) {
      if (passes.contains(script)) out.push_back(script);
    }
    return out;
  };
  frames().set_panels([state](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script == claude_conversation_state_guarded_js()) {
      return {{3, R"({"ready":false,"not_focused":true})"}, {6, state}};
    }
    return {{3, state}, {6, state}};
  });
  json found = call("GET", "/claude/conversation-state");
  EXPECT_EQ(found["contextIndex"], 6);
  EXPECT_EQ(found["ok"], true);
  EXPECT_EQ(found["turns"], 2);
  EXPECT_TRUE(found.contains("pending_questions"));
  EXPECT_EQ(found["_hints"]["related"], json({"/claude/open", "/claude/new-conversation", "/claude/inject",
                                               "/claude/submit", "/claude/auth-page-state"}));
  EXPECT_EQ(asked(), std::vector<std::string>{claude_conversation_state_guarded_js()});  // the focused pass found it

  // No focused page: the plain pass, first accepted.
  frames().reset();
  frames().set_panels([state](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script == claude_conversation_state_guarded_js()) return {{3, R"({"ready":false,"not_focused":true})"}};
    return {{3, state}, {6, state}};
  });
  EXPECT_EQ(call("GET", "/claude/conversation-state")["contextIndex"], 3);
  const auto both = asked();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], claude_conversation_state_js());

  frames().reset();
  const json none = call("GET", "/claude/conversation-state");
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["ready"], false);
  EXPECT_TRUE(none.contains("_hint"));
  EXPECT_TRUE(none.contains("pending_questions"));
  EXPECT_FALSE(none.contains("contextIndex"));
}

// ---- the ensure-open ladder ----

// A Claude panel (context 4) whose input shows once `opens_after` levers have been pulled; the
// levers present are listed by name ("open", "activity", "new-session"). A command the editor
// extension was sent can pull the panel open too (`pulled_by`), or bring out its open button
// (`open_lever_by`).
struct Workbench {
  std::function<std::vector<std::string>()> sent_commands;
  std::set<std::string> levers{};
  std::string shows = "ready-input";
  int pulls = 0;
  int opens_after = 1'000;
  std::string pulled_by{};
  std::string open_lever_by{};
  std::vector<std::int64_t> contexts{4};  // the frames that show the panel's page, each with the levers

  bool was_sent(const std::string& command) const {
    if (command.empty()) return false;
    const auto sent = sent_commands();
    return std::ranges::find(sent, command) != sent.end();
  }

  void attach(PanelFrames& frames) {
    frames.set_panels([this](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
      if (script == claude_panel_ready_js()) {
        const int made = pulls + (was_sent(pulled_by) ? 1 : 0);
        return {{4, made >= opens_after ? shows : "not-ready"}};
      }
      // Each frame that holds the lever clicks it, in one run over every frame.
      for (const char* which : {"open", "activity", "new-session"}) {
        if (script == claude_panel_click_js(which, true)) {
          const bool present = levers.contains(which) || (std::string_view(which) == "open" && was_sent(open_lever_by));
          std::vector<std::pair<std::int64_t, std::string>> answers;
          for (const std::int64_t context : contexts) {
            if (present) ++pulls;
            answers.emplace_back(context, present ? fmt::format("clicked-{}", which) : "no-lever");
          }
          return answers;
        }
      }
      return {};
    });
  }
};

json step(int tier, const char* action) { return json{{"tier", tier}, {"action", action}}; }
json step(int tier, const char* action, const char* name, json value) {
  return json{{"tier", tier}, {"action", action}, {name, std::move(value)}};
}

TEST_F(ClaudePanelRoutes, EnsureOpenWhenThePanelAlreadyShows) {
  Workbench bench{[this] { return command_names(); }, {}, "ready-auth", 0, 0};
  bench.attach(frames());
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["_hints"]["related"],
            json({"/claude/open", "/claude/find-auth-button", "/claude/start-auth", "/claude/type-and-submit"}));
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"opened_via", "already-open"},
                          {"ready", "ready-auth"},
                          {"steps", {step(-1, "already open: no new tab")}}}));
  EXPECT_EQ(frames().count_of(std::string(claude_tab_bar_script())), 0u);
  EXPECT_TRUE(commands().empty());
}

TEST_F(ClaudePanelRoutes, EnsureOpenBringsAnExistingClaudeTabForward) {
  // Bringing the tab at index 3 forward is what makes the panel show.
  Workbench bench{[this] { return command_names(); }};
  bench.pulled_by = "workbench.action.openEditorAtIndex4";
  bench.opens_after = 1;
  bench.attach(frames());
  frames().set_tabs(json::parse(R"({"ok":true,"tabs":[{"label":"claude notes.md","index":0},{"label":"main.cpp","index":1},
      {"label":"Claude Code","index":"2"},{"label":"Claude Code","index":3},{"label":"Claude Code","index":4}]})"));
  json answer = post("/claude/ensure-open");
  answer.erase("_hints");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"opened_via", "existing-tab-activated"},
                          {"ready", "ready-input"},
                          {"steps", {step(-1, "existing background Claude tab activated")}}}));
  // Only the activation's own commands: no panel command, no scratch tab.
  EXPECT_EQ(command_names(),
            (std::vector<std::string>{"workbench.action.openEditorAtIndex4", "workbench.action.focusActiveEditorGroup"}));
}

TEST_F(ClaudePanelRoutes, EnsureOpenScratchTabRungSweepsAfterConfirming) {
  // The extension command does nothing; the open button is found only once a scratch tab is open.
  Workbench bench{[this] { return command_names(); }};
  bench.open_lever_by = "workbench.action.files.newUntitledFile";
  bench.opens_after = 1;
  bench.attach(frames());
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
  EXPECT_EQ(frames().count_of(std::string(untitled_close_script())), 1u);
  EXPECT_EQ(bench.pulls, 1);
}

TEST_F(ClaudePanelRoutes, EnsureOpenClicksTheLeverInEveryFrameThatHoldsIt) {
  // Three frames each hold a new-session button: the one click run clicks all three.
  Workbench bench{[this] { return command_names(); }, {"new-session"}};
  bench.contexts = {4, 5, 6};
  bench.opens_after = 3;
  bench.attach(frames());
  json answer = post("/claude/ensure-open");
  EXPECT_EQ(answer["opened_via"], "activity-icon+new-session");
  EXPECT_EQ(answer["steps"].back(), step(3, "click '+ New session'", "hit", true));
  EXPECT_EQ(bench.pulls, 3);
}

TEST_F(ClaudePanelRoutes, EnsureOpenThatNeverConfirmsShowsEveryRung) {
  Workbench bench{[this] { return command_names(); }, {"activity"}};
  bench.attach(frames());
  frames().set_tabs(json::parse(R"({"ok":true,"tabs":[{"label":"Claude Code","index":2}]})"));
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
  // The activation of the tab at index 2, then the ladder's own two commands.
  EXPECT_EQ(command_names(),
            (std::vector<std::string>{"workbench.action.openEditorAtIndex3", "workbench.action.focusActiveEditorGroup",
                                      "claude-vscode.editor.open", "workbench.action.files.newUntitledFile"}));
  EXPECT_EQ(frames().count_of(std::string(untitled_close_script())), 1u);  // tier 3 sweeps whether or not it confirms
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
  frames().set_panels([](const std::string& script) -> std::vector<std::pair<std::int64_t, std::string>> {
    if (script != claude_contexts_compose_script()) return {};
    return {{31, json{{"hasInput", true}, {"compose", "third"}}.dump()},
            {7, json{{"hasInput", true}, {"compose", "first"}}.dump()},
            {12, json{{"hasInput", false}}.dump()},
            {19, json{{"hasInput", true}, {"compose", ""}}.dump()}};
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
