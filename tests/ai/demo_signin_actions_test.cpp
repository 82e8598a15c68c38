// The demo driver's sign-in and credential actions with the sign-in operations and the clock
// scripted and the restore's write through the fake root helper into a fixture home: each
// action's steps and overall flag for the answers it may get, and the restore's backup checks,
// expiry text and standard-input write.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_credentials.h"
#include "ai/demo/demo_driver.h"
#include "ai/demo/demo_signin_parts.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "workspace/extension_standin.h"
#include "workspace_helper_home.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr double kNow = 1'700'000'000.0;

struct Script {
  std::optional<json> status;
  json detected = json::object();
  json button = json::object();
  json authorize = json{{"ok", false}, {"error", "claude_authorize_in_browser is not available on Linux"}};
  json wiped = json::object();
  json opened = json{{"ok", true}, {"opened_via", "already-open"}};
  std::vector<std::tuple<std::uint64_t, bool, bool>> authorize_calls;
  std::vector<bool> wipe_calls;
  int opens = 0;

  DemoSigninParts parts() {
    DemoSigninParts p;
    p.auth_status = [this]() -> boost::asio::awaitable<std::optional<json>> { co_return status; };
    p.detect_state = [this](bool recover) -> boost::asio::awaitable<json> {
      EXPECT_TRUE(recover);
      co_return detected;
    };
    p.find_button = [this](bool click) -> boost::asio::awaitable<json> {
      EXPECT_FALSE(click);
      co_return button;
    };
    p.authorize_in_browser = [this](std::uint64_t limit, bool dry, bool fresh) {
      authorize_calls.emplace_back(limit, dry, fresh);
      return authorize;
    };
    p.wipe = [this](bool wipe_backup) -> boost::asio::awaitable<json> {
      wipe_calls.push_back(wipe_backup);
      co_return wiped;
    };
    p.ensure_open = [this]() -> boost::asio::awaitable<json> {
      ++opens;
      co_return opened;
    };
    p.now_secs = [] { return kNow; };
    return p;
  }
};

// The restore's write goes through the fake root helper, which runs it with HOME at a fixture
// home as the workspace's helper runs it in the machine.
// The process's test folder is made before the fixture's own folder and log: made later, it
// would take APPDATA and the log file over from them for the rest of the process.
struct ProcessTestDirFirst {
  ProcessTestDirFirst() { td::test::test_dir(); }
};

class DemoSigninActions : private ProcessTestDirFirst, public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    fs::create_directories(home());
    env_.respond(ai::testing::helper_runs_in(home()));
    fs::create_directories(backup().parent_path());
    fs::remove(backup());
  }
  void TearDown() override {
    fs::remove(backup());
    ExtensionClientTest::TearDown();
  }

  static fs::path backup() { return base::dirs_path(kReplayCredentialsFile); }
  fs::path home() const { return env_.root() / "workspace-home"; }
  std::string written() const {
    std::ifstream in(home() / ".claude/.credentials.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  DemoRun act(std::string action, std::string text = "who am i and what can i do here?") {
    DemoRun run;
    run.action = std::move(action);
    run.text = std::move(text);
    const bool mine =
        boost::asio::co_spawn(base::task_executor(), run_signin_action(run), boost::asio::use_future).get();
    EXPECT_TRUE(mine) << run.action;
    return run;
  }

  Script script_;
  base::ScopedInstall<DemoSigninParts> parts_{demo_signin_parts(), script_.parts()};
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
    script_.status = c.status;
    const DemoRun run = act("verify-auth");
    EXPECT_EQ(run.ok, c.ok);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0], c.step);
  }
}

TEST_F(DemoSigninActions, DetectAuthStateListsTheScanAndStatesAVerdict) {
  struct Case {
    json answer;
    bool ok;
    std::string verdict;
    std::string raw;
  };
  const Case cases[] = {
      {json{{"state", "chat"}, {"turns", 2}, {"creds_authenticated", true}}, true,
       "AUTHENTICATED: a turn was accepted", "state=chat turns=2 creds_on_disk=true"},
      {json{{"state", "chat-compose"}, {"turns", 3}}, true, "AUTHENTICATED: turn accepted",
       "state=chat-compose turns=3 creds_on_disk=false"},
      {json{{"state", "chat-compose"}, {"turns", 0}}, true,
       "UNVERIFIED: compose box present (a session token exists, not logged out) but NO turn has gone through yet; "
       "the token may be valid OR expired. Type one message to find out: it resolves to chat (valid) or "
       "auth-error-401 / subscription-button (expired).",
       "state=chat-compose turns=0 creds_on_disk=false"},
      {json{{"state", "auth-error-401"}, {"turns", -4}}, true, "TOKEN EXPIRED: re-auth needed",
       "state=auth-error-401 turns=-4 creds_on_disk=false"},
      {json{{"state", "subscription-button"}}, true,
       "LOGGED OUT: needs sign-in (click \"Claude.ai Subscription\")",
       "state=subscription-button turns=-1 creds_on_disk=false"},
      {json{{"state", "continue-in-browser"}, {"turns", 1.0}}, true,
       "OAUTH IN PROGRESS: go click Authorize in the browser",
       "state=continue-in-browser turns=-1 creds_on_disk=false"},
      {json{{"state", "unknown"}, {"turns", 0}}, false, "PANEL NOT RENDERED: empty editor (recovery exhausted)",
       "state=unknown turns=0 creds_on_disk=false"},
      {json{{"state", "weird"}}, true, "unrecognized state", "state=weird turns=-1 creds_on_disk=false"},
      {json(nullptr), true, "unrecognized state", "state=? turns=-1 creds_on_disk=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    script_.detected = c.answer;
    const DemoRun run = act("detect-auth-state");
    EXPECT_EQ(run.ok, c.ok);
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(run.steps[0], json({{"step", "VERDICT: " + c.verdict},
                                  {"endpoint", "POST /claude/detect-state"},
                                  {"params", {{"recover", true}}},
                                  {"ok", c.ok},
                                  {"detail", "raw: " + c.raw +
                                                 " (creds_on_disk can false-negative, trust state/turns, not it)"},
                                  {"via", "state machine"}}));
    EXPECT_EQ(run.steps[1]["via"], "legend");
    EXPECT_EQ(run.steps[1]["ok"], true);
    EXPECT_FALSE(run.steps[1].contains("detail"));
  }

  script_.detected = json{{"state", "chat"},
                          {"steps", json::array({json{{"step", "probe"}, {"state", "unknown"}},
                                                 json{{"step", "reopen"}}, json{{"state", 3}}, "odd"})}};
  const DemoRun run = act("detect-auth-state");
  ASSERT_EQ(run.steps.size(), 6u);
  EXPECT_EQ(run.steps[0], json({{"step", "probe → state=unknown"}, {"endpoint", "-"}, {"ok", true}, {"via", "-"}}));
  EXPECT_EQ(run.steps[1]["step"], "reopen");
  EXPECT_EQ(run.steps[2]["step"], "");
  EXPECT_EQ(run.steps[3]["step"], "");
}

TEST_F(DemoSigninActions, ScanAuthButtonReportsEitherWayWithoutFailing) {
  const std::string many(100, 'b');
  const std::pair<json, std::string> cases[] = {
      {json{{"button_found", true}, {"contextIndex", 4}}, "FOUND: Claude is LOGGED OUT (button in ctx 4)"},
      {json{{"button_found", true}}, "FOUND: Claude is LOGGED OUT (button in ctx -1)"},
      {json{{"button_found", false}, {"buttons_found", many}},
       "not found: Claude appears logged IN (buttons seen: " + many.substr(0, 80) + ")"},
      {json::object(), "not found: Claude appears logged IN (buttons seen: none)"},
  };
  for (const auto& [answer, detail] : cases) {
    script_.button = answer;
    const DemoRun run = act("scan-auth-button");
    EXPECT_TRUE(run.ok);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0], json({{"step", "scan for 'Claude.ai Subscription' sign-in button"},
                                  {"endpoint", "POST /claude/find-auth-button"},
                                  {"params", {{"click", false}}},
                                  {"ok", true},
                                  {"detail", detail},
                                  {"via", "scan all VS Code contexts (highlights, no click)"}}));
  }
}

TEST_F(DemoSigninActions, AuthorizeInBrowserTakesDryOnlyFromTheTrimmedWord) {
  const DemoRun dry = act("authorize-in-browser", " dry ");
  const DemoRun real = act("authorize-in-browser", "DRY");
  ASSERT_EQ(script_.authorize_calls.size(), 2u);
  EXPECT_EQ(script_.authorize_calls[0], std::make_tuple(std::uint64_t(8000), true, false));
  EXPECT_EQ(script_.authorize_calls[1], std::make_tuple(std::uint64_t(60000), false, true));
  // This system's answer: one failed step built from the defaults.
  EXPECT_FALSE(dry.ok);
  ASSERT_EQ(dry.steps.size(), 1u);
  EXPECT_EQ(dry.steps[0], json({{"step", "DRY: locate the Claude.ai Authorize button (no click)"},
                                {"endpoint", "claude_authorize_in_browser"},
                                {"params", {{"dry_run", true}, {"fresh", false}}},
                                {"ok", false},
                                {"detail", "window=? click_xy=- blob_px=0 saved="},
                                {"via", "fresh window + native capture + SendInput"}}));
  EXPECT_EQ(real.steps[0]["step"], "fresh consent window → click Claude.ai Authorize → verify");

  script_.authorize = json{{"ok", true},
                           {"log", json::array({"found window", 3, "clicked"})},
                           {"window", "Consent"},
                           {"click_xy", json::array({10, 20})},
                           {"blob_px", 77},
                           {"saved_png", "/tmp/a.png"}};
  const DemoRun worked = act("authorize-in-browser", "");
  EXPECT_TRUE(worked.ok);
  ASSERT_EQ(worked.steps.size(), 3u);
  EXPECT_EQ(worked.steps[0],
            json({{"step", "· found window"}, {"endpoint", "-"}, {"ok", true}, {"detail", ""}, {"via", "-"}}));
  EXPECT_EQ(worked.steps[1]["step"], "· clicked");
  EXPECT_EQ(worked.steps[2]["detail"], "window=Consent click_xy=[10,20] blob_px=77 saved=/tmp/a.png");
}

TEST_F(DemoSigninActions, WipeCredsPassesTheWipesStepsOn) {
  const json steps = json::array({json{{"step", "a"}, {"ok", true}}, json{{"step", "b"}, {"ok", false}, {"x", 1}}});
  for (const bool ok : {true, false}) {
    script_.wiped = json{{"ok", ok}, {"wiped_backup", true}, {"steps", steps}};
    const DemoRun run = act("wipe-creds");
    EXPECT_EQ(run.ok, ok);
    EXPECT_EQ(run.steps, steps);
  }
  EXPECT_EQ(script_.wipe_calls, std::vector<bool>({true, true}));
}

TEST_F(DemoSigninActions, ReinjectRefusesAMissingOrNearlyEmptyBackupBeforeAnyCommand) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("  0123456789\n")}) {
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
  EXPECT_EQ(script_.opens, 0);
}

TEST_F(DemoSigninActions, ReinjectWritesTheTrimmedBackupOnStandardInputAndTellsItsExpiry) {
  struct Case {
    std::string backup;
    std::string expiry;
  };
  const Case cases[] = {
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-x","expiresAt":1700005400000}})",
       "backup access-token expires in 1.5h"},
      {R"({"expiresAt":1699996400.0,"accessToken":"sk-ant-y"})", "backup access-token expires in -1.0h"},
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-z","expiresAt":"soon"}})", "expiry unknown"},
      {R"({"claudeAiOauth":7,"expiresAt":1700005400})", "expiry unknown"},
      {"sk-ant-not-json-at-all", "expiry unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    std::ofstream(backup(), std::ios::binary) << "\n  " << c.backup << "\n\n";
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
    ASSERT_FALSE(env_.helper_calls().empty());
    EXPECT_EQ(env_.helper_calls().back(), "-d Velk-Workspace -u velk -- bash -lc " + credentials_write_command(true));
    EXPECT_EQ(written(), c.backup);
    EXPECT_EQ(run.steps.dump().find("sk-ant"), std::string::npos);
  }
  EXPECT_EQ(env_.log().find("sk-ant"), std::string::npos);
}

TEST_F(DemoSigninActions, ReinjectReportsAFailedWriteAndALostReloadApart) {
  std::ofstream(backup(), std::ios::binary) << R"({"claudeAiOauth":{"accessToken":"sk-ant-x"}})";
  script_.opened = json{{"ok", "yes"}};
  const DemoRun reload_lost = act("reinject-claude-creds");
  EXPECT_TRUE(reload_lost.ok);
  ASSERT_EQ(reload_lost.steps.size(), 2u);
  EXPECT_EQ(reload_lost.steps[1]["ok"], false);
  EXPECT_EQ(reload_lost.steps[1]["detail"], "opened_via=-");

  env_.respond("echo 'No space left on device' >&2; exit 1\n");
  const int opens = script_.opens;
  const DemoRun failed = act("reinject-claude-creds");
  EXPECT_FALSE(failed.ok);
  ASSERT_EQ(failed.steps.size(), 1u);
  EXPECT_EQ(failed.steps[0], json({{"step", "reinject creds"},
                                   {"endpoint", "editor_exec"},
                                   {"ok", false},
                                   {"detail", "exit Some(1): No space left on device"}}));
  EXPECT_EQ(script_.opens, opens);
}

}  // namespace
}  // namespace td::ai::demo
