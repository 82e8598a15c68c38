// The demo driver's sign-in and credential actions with the editor where it answers: the Claude
// panel and the workbench on the frame bus, the editor's commands and the wipe at the stand-in
// editor extension over loopback HTTP, the restore's standard-input write through the fake root
// helper into the stand-in's home, and the sign-in check's reads (the Claude tool's status, the
// credentials file) scripted. Each action's steps and overall flag for the answers it may get, and
// the restore's backup checks, expiry text and standard-input write.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_credentials.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "ai/claude/claude_chat_routes.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/dirs.h"
#include "base/port_config.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "demo_editor.h"
#include "net/loopback_test_support.h"
#include "workspace_helper_home.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testing::DemoFrames;

// Whole seconds since the Unix epoch.
std::int64_t epoch_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the sign-in check reads in the workspace: the Claude tool's status and the credentials file.
struct Workspace {
  std::mutex lock;
  workspace::ExecResult status = std::unexpected(std::string("exit 127: claude: command not found"));
  workspace::ExecResult credentials = std::unexpected(std::string("exit 1: "));

  workspace::ExecResult signin(const std::string& command) {
    std::lock_guard guard(lock);
    return command == kClaudeStatusCommand ? status : credentials;
  }
};

// The Claude panel (context 2) as its sign-in probes read it: the page facts of its sign-in
// screen, the answer of its button search and of its ready probe; the workbench shows no panel
// and has no button.
struct Panel {
  std::mutex lock;
  json page = json{{"state", "chat"}};
  std::string button;
  std::string ready = "ready-input";

  std::string answer(std::int64_t context, const std::string& script) {
    std::lock_guard guard(lock);
    const bool panel = context != DemoFrames::kWorkbench;
    if (script == claude_auth_probe_js()) return panel ? "true" : "false";
    if (script == claude_auth_page_js()) return panel ? page.dump() : "";
    if (script == claude_auth_button_js(false)) return panel ? button : "";
    if (script == claude_panel_ready_js()) return panel ? ready : "";
    return "{}";
  }
  void show(json facts) {
    std::lock_guard guard(lock);
    page = std::move(facts);
  }
  void button_answers(std::string text) {
    std::lock_guard guard(lock);
    button = std::move(text);
  }
  void ready_answers(std::string text) {
    std::lock_guard guard(lock);
    ready = std::move(text);
  }
};

// The process's test folder is made before the fixture's own folder and log: made later, it
// would take APPDATA and the log file over from them for the rest of the process.
struct ProcessTestDirFirst {
  ProcessTestDirFirst() { test::test_dir(); }
};

class DemoSigninActions : private ProcessTestDirFirst, public testing::ClaudeEditorTest {
 protected:
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    // The restore's write lands where the wipe's command runs, in the stand-in's home, as the same
    // user when the tests run as root.
    std::optional<uid_t> user;
    if (::geteuid() == 0) user = workspace::testing::TestMachine::shared().user();
    env_.respond(ai::testing::helper_runs_in(ext_->home(), user));
    fs::create_directories(backup().parent_path());
    // The control API the button search falls back to when no frame answers: nobody listens there.
    base::PortConfig ports = base::get_runtime_ports();
    ports.control = workspace::testing::free_port();
    base::set_runtime_ports(ports);
    DemoFrames::current().reset();
    DemoFrames::current().answer(
        [this](std::int64_t context, const std::string& script) { return panel_.answer(context, script); });
    claude_auth_cache_clear();
    fs::remove(backup());
  }
  void TearDown() override {
    fs::remove(backup());
    ClaudeEditorTest::TearDown();
    DemoFrames::current().reset();
    claude_auth_cache_clear();
  }

  static fs::path backup() { return base::dirs_path(kReplayCredentialsFile); }
  fs::path credentials() const { return ext_->home() / ".claude/.credentials.json"; }
  std::string written() const {
    std::ifstream in(credentials(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A credentials file in the workspace, or (`stuck`) one that removal cannot take away.
  void place_credentials(bool stuck) {
    std::error_code ignored;
    fs::remove_all(ext_->home() / ".claude", ignored);
    fs::create_directories(credentials().parent_path());
    if (stuck) {
      fs::create_directories(credentials());
      std::ofstream(credentials() / "inside", std::ios::binary) << "x";
    } else {
      std::ofstream(credentials(), std::ios::binary) << R"({"claudeAiOauth":{"accessToken":"in-the-workspace"}})";
    }
    workspace::testing::TestMachine::shared().hand_over(ext_->home());
  }
  std::vector<std::string> exec_commands() const {
    std::vector<std::string> out;
    for (const json& request : ext_->requests_to("/exec")) out.push_back(request["body"].value("command", ""));
    return out;
  }

  DemoRun act(std::string action, std::string text = "who am i and what can i do here?") {
    DemoRun run;
    run.driver = &driver_;
    run.action = std::move(action);
    run.text = std::move(text);
    // A signed-in answer of the Claude tool is remembered for a while: each run asks it afresh.
    claude_auth_cache_clear();
    const bool mine =
        boost::asio::co_spawn(base::task_executor(), run_signin_action(run), boost::asio::use_future).get();
    EXPECT_TRUE(mine) << run.action;
    return run;
  }

  // The panel's ready probes so far: each ensure-open starts with one.
  static std::size_t ready_probes() { return DemoFrames::current().sends_of(claude_panel_ready_js()).size(); }

  Workspace workspace_;
  Panel panel_;
  testing::OnDemoFrames frames_;
  // The driver's panel runs the sign-in check's commands in the test's workspace, and pauses a
  // moment between the editor's commands and the next look, in the ensure-open ladder and the
  // sign-in scan's recovery.
  ClaudePanel claude_panel_{{.clock = base::system_clock(),
                             .run = [this](const std::string& command) { return workspace_.signin(command); },
                             .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                            {.panel = {.settle = std::chrono::milliseconds(1),
                                       .activity_settle = std::chrono::milliseconds(1)},
                             .scan = {.settle = std::chrono::milliseconds(1)}}};
  ClaudeChats chats_{{.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  DemoDriver driver_{{.calls = {}, .clock = base::system_clock(), .panel = claude_panel_, .chats = chats_}};
};

json cli_step(const char* label, const char* js, bool ok, const std::string& detail) {
  return json{{"step", label},
              {"endpoint", "POST /eval-in"},
              {"params", {{"target", "claude"}, {"find", nullptr}, {"js", js}}},
              {"ok", ok},
              {"detail", detail},
              {"via", "definitive CLI"}};
}

TEST_F(DemoSigninActions, OtherNamesAreNotTheirs) {
  for (const char* name : {"", "type", "Verify-auth", "wipe-creds "}) {
    DemoRun run;
    run.driver = &driver_;
    run.action = name;
    EXPECT_FALSE(boost::asio::co_spawn(base::task_executor(), run_signin_action(run), boost::asio::use_future).get());
    EXPECT_TRUE(run.steps.empty());
  }
}

TEST_F(DemoSigninActions, VerifyAuthReadsTheCommandLineToolsAnswer) {
  struct Case {
    std::optional<json> status;
    bool ok;
    json step;
  };
  const Case cases[] = {
      {std::nullopt, false,
       cli_step("claude CLI not reachable", "GET /claude/auth-status", false,
                "`claude auth status --json` returned nothing, CLI missing or workspace down")},
      {json{{"loggedIn", true}, {"email", "me@x.io"}, {"subscriptionType", "max"}}, true,
       cli_step("AUTHENTICATED (claude CLI)", "GET /claude/auth-status (claude auth status --json)", true,
                "loggedIn=true email=me@x.io subscription=max authMethod=")},
      {json{{"loggedIn", "yes"}, {"email", 7}, {"authMethod", "claude.ai"}}, false,
       cli_step("NOT logged in (claude CLI)", "GET /claude/auth-status (claude auth status --json)", false,
                "loggedIn=false email= subscription= authMethod=claude.ai")},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard guard(workspace_.lock);
      workspace_.status = c.status ? workspace::ExecResult(c.status->dump() + "\n")
                                   : std::unexpected(std::string("exit 127: claude: command not found"));
    }
    const DemoRun run = act("verify-auth");
    EXPECT_EQ(run.ok, c.ok);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0], c.step);
  }
}

TEST_F(DemoSigninActions, DetectAuthStateListsTheScanAndStatesAVerdict) {
  struct Case {
    json page;
    bool signed_in;
    bool ok;
    std::string verdict;
    std::string raw;
  };
  const Case cases[] = {
      {json{{"state", "chat"}, {"turns", 2}}, true, true, "AUTHENTICATED: a turn was accepted",
       "state=chat turns=2 creds_on_disk=true"},
      {json{{"state", "chat-compose"}, {"turns", 3}}, false, true, "AUTHENTICATED: turn accepted",
       "state=chat-compose turns=3 creds_on_disk=false"},
      {json{{"state", "chat-compose"}, {"turns", 0}}, false, true,
       "UNVERIFIED: compose box present (a session token exists, not logged out) but NO turn has gone through yet; "
       "the token may be valid OR expired. Type one message to find out: it resolves to chat (valid) or "
       "auth-error-401 / subscription-button (expired).",
       "state=chat-compose turns=0 creds_on_disk=false"},
      {json{{"state", "auth-error-401"}, {"turns", -4}}, false, true, "TOKEN EXPIRED: re-auth needed",
       "state=auth-error-401 turns=-4 creds_on_disk=false"},
      {json{{"state", "subscription-button"}}, false, true,
       "LOGGED OUT: needs sign-in (click \"Claude.ai Subscription\")",
       "state=subscription-button turns=-1 creds_on_disk=false"},
      {json{{"state", "continue-in-browser"}, {"turns", 1.0}}, false, true,
       "OAUTH IN PROGRESS: go click Authorize in the browser",
       "state=continue-in-browser turns=-1 creds_on_disk=false"},
      {json{{"state", "unknown"}, {"turns", 0}}, false, false,
       "PANEL NOT RENDERED: empty editor (recovery exhausted)", "state=unknown turns=0 creds_on_disk=false"},
      {json{{"state", "weird"}}, false, true, "unrecognized state", "state=weird turns=-1 creds_on_disk=false"},
      // A page that gives no facts at all is a panel that did not render.
      {json(nullptr), false, false, "PANEL NOT RENDERED: empty editor (recovery exhausted)",
       "state=unknown turns=-1 creds_on_disk=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.dump());
    panel_.show(c.page);
    {
      std::lock_guard guard(workspace_.lock);
      workspace_.status = c.signed_in ? workspace::ExecResult(R"({"loggedIn":true})")
                                      : std::unexpected(std::string("exit 127: claude: command not found"));
    }
    const DemoRun run = act("detect-auth-state");
    EXPECT_EQ(run.ok, c.ok);
    // The scan's own steps (one look, or a look and three repairs when the panel never renders),
    // then the verdict and the legend.
    const std::size_t scan_steps = c.ok ? 1 : 7;
    ASSERT_EQ(run.steps.size(), scan_steps + 2);
    const std::string seen = c.page.is_object() && c.page.contains("state") ? c.page["state"].get<std::string>()
                                                                            : std::string("unknown");
    EXPECT_EQ(run.steps[0], json({{"step", "scan /claude/auth-page-state → state=" + seen},
                                  {"endpoint", "-"},
                                  {"ok", true},
                                  {"via", "-"}}));
    EXPECT_EQ(run.steps[scan_steps], json({{"step", "VERDICT: " + c.verdict},
                                           {"endpoint", "POST /claude/detect-state"},
                                           {"params", {{"recover", true}}},
                                           {"ok", c.ok},
                                           {"detail", "raw: " + c.raw +
                                                          " (creds_on_disk can false-negative, trust state/turns, "
                                                          "not it)"},
                                           {"via", "state machine"}}));
    EXPECT_EQ(run.steps[scan_steps + 1]["via"], "legend");
    EXPECT_EQ(run.steps[scan_steps + 1]["ok"], true);
    EXPECT_FALSE(run.steps[scan_steps + 1].contains("detail"));
  }
}

TEST_F(DemoSigninActions, DetectAuthStateListsTheRepairThatMadeThePanelRender) {
  // The panel renders once the scan has reopened it: its first look finds nothing.
  auto looks = std::make_shared<std::atomic<int>>(0);
  DemoFrames::current().answer([this, looks](std::int64_t context, const std::string& script) {
    if (script == claude_auth_page_js() && context != DemoFrames::kWorkbench) {
      return std::string(++*looks == 1 ? R"({"state":"unknown"})" : R"({"state":"chat","turns":1})");
    }
    return panel_.answer(context, script);
  });
  const DemoRun run = act("detect-auth-state");
  EXPECT_TRUE(run.ok);
  ASSERT_EQ(run.steps.size(), 5u);
  EXPECT_EQ(run.steps[0],
            json({{"step", "scan /claude/auth-page-state → state=unknown"}, {"endpoint", "-"}, {"ok", true}, {"via", "-"}}));
  EXPECT_EQ(run.steps[1], json({{"step", "state=unknown → the Claude view isn't rendered → open a scratch tab + "
                                         "reopen Claude (1/3)"},
                                {"endpoint", "-"},
                                {"ok", true},
                                {"via", "-"}}));
  EXPECT_EQ(run.steps[2]["step"], "rescan (1/3) → state=chat");
  EXPECT_EQ(run.steps[3]["step"], "VERDICT: AUTHENTICATED: a turn was accepted");
  std::vector<std::string> commands;
  for (const json& request : ext_->requests_to("/command")) commands.push_back(request["body"].value("command", ""));
  EXPECT_EQ(commands, std::vector<std::string>(
                          {"workbench.action.files.newUntitledFile", "workbench.action.closeUnmodifiedEditors"}));
}

TEST_F(DemoSigninActions, ScanAuthButtonReportsEitherWayWithoutFailing) {
  const std::string many(100, 'b');
  struct Case {
    std::vector<std::int64_t> panels;
    std::string button;
    std::string detail;
  };
  const Case cases[] = {
      {{4}, "HILITE_Claude.ai Subscription", "FOUND: Claude is LOGGED OUT (button in ctx 4)"},
      {{2, 7}, "HILITE_Anthropic Console", "FOUND: Claude is LOGGED OUT (button in ctx 2)"},
      {{2}, many, "not found: Claude appears logged IN (buttons seen: " + many.substr(0, 80) + ")"},
      // No frame answers, and the control API's frame-by-frame search finds no one listening: the
      // search's empty text is shown as it is.
      {{2}, "", "not found: Claude appears logged IN (buttons seen: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    DemoFrames::current().set_panels(c.panels);
    panel_.button_answers(c.button);
    const DemoRun run = act("scan-auth-button");
    EXPECT_TRUE(run.ok);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0], json({{"step", "scan for 'Claude.ai Subscription' sign-in button"},
                                  {"endpoint", "POST /claude/find-auth-button"},
                                  {"params", {{"click", false}}},
                                  {"ok", true},
                                  {"detail", c.detail},
                                  {"via", "scan all VS Code contexts (highlights, no click)"}}));
  }
  // Only looked: no frame was sent the pressing script.
  EXPECT_TRUE(DemoFrames::current().sends_of(claude_auth_button_js(true)).empty());

  // "none" stands only for a missing or non-text member; the cut counts characters.
  const std::string wide = std::string(79, 'b') + "\u00e9\u00e9";
  const std::pair<json, std::string> answers[] = {
      {json{{"button_found", false}}, "none"},
      {json{{"button_found", false}, {"buttons_found", 5}}, "none"},
      {json{{"button_found", "yes"}, {"buttons_found", ""}}, ""},
      {json{{"buttons_found", wide}}, std::string(79, 'b') + "\u00e9"},
  };
  for (const auto& [answer, seen] : answers) {
    SCOPED_TRACE(answer.dump());
    DemoRun run;
    record_auth_button_answer(run, answer);
    EXPECT_TRUE(run.ok);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0]["detail"], "not found: Claude appears logged IN (buttons seen: " + seen + ")");
  }
}

TEST_F(DemoSigninActions, AuthorizeInBrowserTakesDryOnlyFromTheTrimmedWord) {
  const DemoRun dry = act("authorize-in-browser", " dry ");
  const DemoRun real = act("authorize-in-browser", "DRY");
  // This system's answer: one failed step built from the defaults.
  EXPECT_FALSE(dry.ok);
  ASSERT_EQ(dry.steps.size(), 1u);
  EXPECT_EQ(dry.steps[0], json({{"step", "DRY: locate the Claude.ai Authorize button (no click)"},
                                {"endpoint", "claude_authorize_in_browser"},
                                {"params", {{"dry_run", true}, {"fresh", false}}},
                                {"ok", false},
                                {"detail", "window=? click_xy=- blob_px=0 saved="},
                                {"via", "fresh window + native capture + SendInput"}}));
  EXPECT_FALSE(real.ok);
  ASSERT_EQ(real.steps.size(), 1u);
  EXPECT_EQ(real.steps[0]["step"], "fresh consent window → click Claude.ai Authorize → verify");
  EXPECT_EQ(real.steps[0]["params"], json({{"dry_run", false}, {"fresh", true}}));
  EXPECT_TRUE(ext_->requests_to("/command").empty());

  // The other platform's answer, with its log and the window it clicked in.
  DemoRun worked;
  record_authorize_answer(worked,
                          json{{"ok", true},
                               {"log", json::array({"found window", 3, "clicked"})},
                               {"window", "Consent"},
                               {"click_xy", json::array({10, 20})},
                               {"blob_px", 77},
                               {"saved_png", "/tmp/a.png"}},
                          false);
  EXPECT_TRUE(worked.ok);
  ASSERT_EQ(worked.steps.size(), 3u);
  EXPECT_EQ(worked.steps[0],
            json({{"step", "· found window"}, {"endpoint", "-"}, {"ok", true}, {"detail", ""}, {"via", "-"}}));
  EXPECT_EQ(worked.steps[1]["step"], "· clicked");
  EXPECT_EQ(worked.steps[2]["step"], "fresh consent window → click Claude.ai Authorize → verify");
  EXPECT_EQ(worked.steps[2]["detail"], "window=Consent click_xy=[10,20] blob_px=77 saved=/tmp/a.png");
  DemoRun told;
  record_authorize_answer(told, json{{"ok", false}, {"detail", "no consent window"}}, true);
  EXPECT_FALSE(told.ok);
  EXPECT_EQ(told.steps[0]["detail"], "no consent window");
}

TEST_F(DemoSigninActions, WipeCredsPassesTheWipesStepsOn) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    // A credentials file the removal takes away, or one it cannot.
    place_credentials(!ok);
    std::ofstream(backup(), std::ios::binary) << "{}";
    const std::size_t probes = ready_probes();
    const DemoRun run = act("wipe-creds");
    EXPECT_EQ(run.ok, ok);
    EXPECT_EQ(fs::exists(credentials()), !ok);
    EXPECT_EQ(exec_commands().back(), std::string(kCredentialsWipeCommand));
    // The wipe's own steps, the host copy and the reload of the panel found ready included, as the
    // wipe itself answers them.
    ASSERT_EQ(run.steps.size(), 3u);
    EXPECT_EQ(run.steps[0], json({{"step", "remove workspace ~/.claude/.credentials.json"},
                                  {"ok", ok},
                                  {"detail", ok ? "GONE" : "FAIL"},
                                  {"via", "workspace machine Velk-Workspace (velk)"}}));
    EXPECT_EQ(run.steps[1], json({{"step", "remove host backup replay-claude-credentials.json"},
                                  {"ok", true},
                                  {"detail", "deleted"},
                                  {"via", "host ~/.config/tessaren-desktop"}}));
    EXPECT_EQ(run.steps[2], json({{"step", "reload Claude panel (idempotent) → logged-out screen"},
                                  {"ok", true},
                                  {"detail", "opened_via=already-open"},
                                  {"via", "claude_ensure_open()"}}));
    EXPECT_EQ(ready_probes(), probes + 1);
    EXPECT_TRUE(ext_->requests_to("/command").empty());
    EXPECT_FALSE(fs::exists(backup()));
    std::ofstream(backup(), std::ios::binary) << "{}";
    const json again =
        boost::asio::co_spawn(base::task_executor(), claude_wipe_creds(claude_panel_, true), boost::asio::use_future).get();
    EXPECT_EQ(run.steps, again["steps"]);
  }
}

TEST_F(DemoSigninActions, ReinjectRefusesAMissingOrNearlyEmptyBackupBeforeAnyCommand) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("  0123456789\n"),
        // Ten characters in twenty bytes: the floor counts characters.
        std::optional<std::string>("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")}) {
    if (text) std::ofstream(backup(), std::ios::binary) << *text;
    const DemoRun run = act("reinject-claude-creds");
    EXPECT_FALSE(run.ok);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0],
              json({{"step", "reinject creds"},
                    {"endpoint", "-"},
                    {"ok", false},
                    {"detail", "no Claude creds backup on host (replay-claude-credentials.json): sign in to Claude once "
                               "so TD can capture it"}}));
  }
  EXPECT_TRUE(env_.helper_calls().empty());
  EXPECT_EQ(ready_probes(), 0u);
}

TEST_F(DemoSigninActions, ReinjectWritesTheTrimmedBackupOnStandardInputAndTellsItsExpiry) {
  struct Case {
    std::string backup;
    std::string expiry;
  };
  const std::int64_t now = epoch_now();
  const Case cases[] = {
      {fmt::format(R"({{"claudeAiOauth":{{"accessToken":"sk-ant-x","expiresAt":{}}}}})", (now + 5400) * 1000),
       "backup access-token expires in 1.5h"},
      {fmt::format(R"({{"expiresAt":{}.0,"accessToken":"sk-ant-y"}})", now - 3600),
       "backup access-token expires in -1.0h"},
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-z","expiresAt":"soon"}})", "expiry unknown"},
      {R"({"claudeAiOauth":7,"expiresAt":1700005400})", "expiry unknown"},
      {"sk-ant-not-json-at-all", "expiry unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    std::ofstream(backup(), std::ios::binary) << "\n  " << c.backup << "\n\n";
    const std::size_t probes = ready_probes();
    const DemoRun run = act("reinject-claude-creds");
    EXPECT_TRUE(run.ok);
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(run.steps[0], json({{"step", "reinject creds -> ~/.claude/.credentials.json"},
                                  {"endpoint", "editor_exec (Velk-Workspace)"},
                                  {"params", {{"backup", "replay-claude-credentials.json"}}},
                                  {"ok", true},
                                  {"detail", fmt::format("wrote {} bytes ({})", c.backup.size(), c.expiry)},
                                  {"via", "wsl Velk-Workspace (velk)"}}));
    EXPECT_EQ(run.steps[1], json({{"step", "reload Claude panel so it re-reads creds (idempotent)"},
                                  {"endpoint", "claude_ensure_open()"},
                                  {"ok", true},
                                  {"detail", "opened_via=already-open"},
                                  {"via", "idempotent (no duplicate tab)"}}));
    // The panel was found ready and nothing was opened.
    EXPECT_EQ(ready_probes(), probes + 1);
    EXPECT_TRUE(ext_->requests_to("/command").empty());
    // The helper's command line carries no credentials; they arrive trimmed, byte for byte, in an
    // owner-only file.
    ASSERT_FALSE(env_.helper_calls().empty());
    EXPECT_EQ(env_.helper_calls().back(), "-d Velk-Workspace -u velk -- bash -lc " + credentials_write_command(true));
    EXPECT_EQ(written(), c.backup);
    struct stat info {};
    ASSERT_EQ(::stat(credentials().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(run.steps.dump().find("sk-ant"), std::string::npos);
  }
  EXPECT_EQ(env_.log().find("sk-ant"), std::string::npos);
}

TEST_F(DemoSigninActions, ReinjectReportsAFailedWriteAndALostReloadApart) {
  std::ofstream(backup(), std::ios::binary) << R"({"claudeAiOauth":{"accessToken":"sk-ant-x"}})";
  // The panel never comes up, whatever the ladder tries.
  panel_.ready_answers("loading");
  const DemoRun reload_lost = act("reinject-claude-creds");
  EXPECT_TRUE(reload_lost.ok);
  ASSERT_EQ(reload_lost.steps.size(), 2u);
  EXPECT_EQ(reload_lost.steps[1]["ok"], false);
  EXPECT_EQ(reload_lost.steps[1]["detail"], "opened_via=-");

  // The helper's failing run, as the runner reports it.
  env_.respond("echo 'No space left on device' >&2; exit 1\n");
  const std::size_t probes = ready_probes();
  const DemoRun failed = act("reinject-claude-creds");
  EXPECT_FALSE(failed.ok);
  ASSERT_EQ(failed.steps.size(), 1u);
  EXPECT_EQ(failed.steps[0], json({{"step", "reinject creds"},
                                   {"endpoint", "editor_exec"},
                                   {"ok", false},
                                   {"detail", "exit Some(1): No space left on device"}}));
  EXPECT_EQ(ready_probes(), probes);
}

}  // namespace
}  // namespace td::ai::demo
