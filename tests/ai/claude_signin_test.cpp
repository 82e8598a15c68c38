// The Claude sign-in check with the workspace and the clocks steered: the credentials file's
// reading and expiry edges, the short memory of a signed-in tool answer, the whole scan's repair
// of an unrendered panel (with the panel on the frame bus and the editor commands at the stand-in
// editor extension), the failure scan's records, the live sign-in state and the browser census;
// the routes over the real control server.

#include "ai/claude/claude_signin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/ai.h"
#include "ai/claude/claude_signin_routes.h"
#include "ai/claude/claude_panel.h"
#include "core/ai/claude_auth_live.h"
#include "base/slot.h"
#include "claude_tab_editor.h"
#include "control/dispatch_harness.h"
#include "support/scripted_frame_bus.h"
#include "support/test_clock.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'700'000'000'000;

// The workspace as the check sees it: what the status command and the file read answer, and the
// commands it ran.
struct FakeWorkspace {
  std::mutex mutex;
  workspace::ExecResult status = std::unexpected(std::string("exit 1: workspace not running"));
  workspace::ExecResult file = std::unexpected(std::string("exit 1: "));
  std::vector<std::string> ran;

  ClaudePanel::Run run() {
    return [this](const std::string& command) {
      std::lock_guard lock(mutex);
      ran.push_back(command);
      return command == kClaudeStatusCommand ? status : file;
    };
  }
  std::size_t status_runs() {
    std::lock_guard lock(mutex);
    return std::count(ran.begin(), ran.end(), std::string(kClaudeStatusCommand));
  }
};

class ClaudeSigninTest : public ::testing::Test {
 protected:
  void SetUp() override { claude_auth_cache_clear(); }
  void TearDown() override { claude_auth_cache_clear(); }

  FakeWorkspace workspace_;
  // The clock moves only when a test moves it; the wall clock reads kNow.
  test::TestClock clock_{test::TestClock::Mode::manual, base::WallTime(std::chrono::milliseconds(kNow))};
  ClaudePanel panel_{{.clock = clock_, .run = workspace_.run(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
};

TEST_F(ClaudeSigninTest, CredentialsFileReadingAndExpiryEdges) {
  const std::string hour_ahead = std::to_string(kNow + 3'600'000);
  const std::string minute_ago = std::to_string(kNow - 60'000);
  struct Case {
    const char* what;
    std::string file;
    bool authenticated, has_token, expired;
    json email, expires_at;
  };
  const std::vector<Case> cases = {
      {"valid token, an hour left", R"({"claudeAiOauth":{"accessToken":"sk-a","expiresAt":)" + hour_ahead +
                                        R"(,"email":"a@b.c"}})",
       true, true, false, "a@b.c", hour_ahead},
      {"expired a minute ago", R"({"claudeAiOauth":{"accessToken":"sk-a","expiresAt":)" + minute_ago + "}}", false,
       true, true, nullptr, minute_ago},
      {"expiry this very millisecond is not past", R"({"o":{"accessToken":"sk","expiresAt":)" + std::to_string(kNow) +
                                                       "}}",
       true, true, false, nullptr, std::to_string(kNow)},
      {"snake-case token", R"({"o":{"access_token":"sk"}})", true, true, false, nullptr, nullptr},
      {"accessToken decides over access_token", R"({"o":{"accessToken":"","access_token":"sk"}})", false, false,
       false, nullptr, nullptr},
      {"expiry as text never expires", R"({"o":{"accessToken":"sk","expiresAt":"2020-01-01"}})", true, true, false,
       nullptr, "2020-01-01"},
      {"one member expired spoils the rest", R"({"a":{"accessToken":"sk","expiresAt":)" + hour_ahead +
                                                 R"(},"b":{"expiresAt":)" + minute_ago + "}}",
       false, true, true, nullptr, minute_ago},
      {"empty email is none", R"({"o":{"accessToken":"sk","email":""}})", true, true, false, nullptr, nullptr},
      {"negative and fractional expiries", R"({"o":{"accessToken":"sk","expiresAt":-5.5}})", false, true, true,
       nullptr, "0"},
      {"an array", "[1,2]", false, false, false, nullptr, nullptr},
      {"the text null", "null", false, false, false, nullptr, nullptr},
      {"a line break only", "\n", false, false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const json record = claude_credentials_record(c.file, kNow);
    EXPECT_EQ(record, (json{{"ok", true},
                            {"authenticated", c.authenticated},
                            {"has_token", c.has_token},
                            {"token_valid", c.authenticated},
                            {"token_expired", c.expired},
                            {"email", c.email},
                            {"expires_at", c.expires_at},
                            {"file_exists", true}}))
        << c.what;
    // The token itself never leaves the file.
    EXPECT_EQ(record.dump().find("sk"), std::string::npos) << c.what;
  }
}

TEST_F(ClaudeSigninTest, CheckTakesTheToolFirstThenTheFileThenNothing) {
  // No tool answer, no file: the no-file answer.
  json check = run_async(claude_auth_check(panel_));
  check.erase("duration_ms");
  EXPECT_EQ(check, json::parse(R"({"ok":true,"authenticated":false,"has_token":false,"token_valid":false,
      "token_expired":false,"email":null,"expires_at":null,"file_exists":false})"));

  // The tool prints JSON without loggedIn: the file decides.
  workspace_.status = R"({"email":"x@y"})";
  workspace_.file = R"({"o":{"accessToken":"sk","expiresAt":)" + std::to_string(kNow + 1000) + "}}";
  check = run_async(claude_auth_check(panel_));
  EXPECT_EQ(check["authenticated"], true);
  EXPECT_FALSE(check.contains("source"));

  // The tool's verdict: the file is not read; a non-boolean loggedIn is not signed in.
  for (const auto& [printed, signed_in] : std::vector<std::pair<std::string, bool>>{
           {R"({"loggedIn":"yes","email":"x@y"})", false}, {R"(  {"loggedIn":true,"authMethod":"oauth"} )", true}}) {
    claude_auth_cache_clear();
    workspace_.ran.clear();
    workspace_.status = printed;
    check = run_async(claude_auth_check(panel_));
    ASSERT_TRUE(check.contains("duration_ms")) << printed;
    check.erase("duration_ms");
    EXPECT_EQ(check, (json{{"ok", true},
                           {"authenticated", signed_in},
                           {"has_token", signed_in},
                           {"token_valid", signed_in},
                           {"token_expired", false},
                           {"email", signed_in ? json(nullptr) : json("x@y")},
                           {"subscription_type", nullptr},
                           {"auth_method", signed_in ? json("oauth") : json(nullptr)},
                           {"file_exists", true},
                           {"source", "claude auth status --json"}}))
        << printed;
    EXPECT_EQ(workspace_.ran, std::vector<std::string>{std::string(kClaudeStatusCommand)}) << printed;
  }
}

TEST_F(ClaudeSigninTest, ASignedInAnswerIsReusedForUnderThirtySeconds) {
  EXPECT_TRUE(claude_auth_cache_fresh({} , std::chrono::steady_clock::time_point{} + 29999ms));
  EXPECT_FALSE(claude_auth_cache_fresh({}, std::chrono::steady_clock::time_point{} + 30s));

  workspace_.status = R"({"loggedIn":true})";
  EXPECT_EQ(run_async(claude_auth_status_cli(panel_)), json::parse(R"({"loggedIn":true})"));
  // Signed out meanwhile: within 30 s the remembered answer stands, and the tool is not asked.
  workspace_.status = R"({"loggedIn":false})";
  clock_.advance(29s + 999ms);
  EXPECT_EQ(run_async(claude_auth_status_cli(panel_)), json::parse(R"({"loggedIn":true})"));
  EXPECT_EQ(workspace_.status_runs(), 1u);
  // At 30 s the tool is asked again; its signed-out answer is not remembered.
  clock_.advance(1ms);
  EXPECT_EQ(run_async(claude_auth_status_cli(panel_)), json::parse(R"({"loggedIn":false})"));
  EXPECT_EQ(run_async(claude_auth_status_cli(panel_)), json::parse(R"({"loggedIn":false})"));
  EXPECT_EQ(workspace_.status_runs(), 3u);
  // A failed, empty or non-JSON run is no answer.
  for (const workspace::ExecResult& run : std::vector<workspace::ExecResult>{
           std::unexpected(std::string("exit 124: ")), std::string(" \n"), std::string("not json"),
           std::string("[true]")}) {
    workspace_.status = run;
    EXPECT_EQ(run_async(claude_auth_status_cli(panel_)), std::nullopt);
  }
}

TEST_F(ClaudeSigninTest, AuthStatusRouteNeverCallsASilentWorkspaceSignedOut) {
  install_claude_signin_routes(panel_);
  test::DispatchHarness harness;
  json answer = harness.get("/claude/auth-status").json();
  EXPECT_EQ(answer, (json{{"ok", true},
                          {"logged_in", nullptr},
                          {"determined", false},
                          {"source", "claude auth status --json"},
                          {"detail", kAuthUndetermined}}));

  workspace_.status = R"({"loggedIn":false,"subscriptionType":"pro"})";
  answer = harness.get("/claude/auth-status").json();
  answer.erase("_hints");
  EXPECT_EQ(answer, json::parse(R"({"ok":true,"logged_in":false,"email":null,"subscription_type":"pro",
      "auth_method":null,"raw":{"loggedIn":false,"subscriptionType":"pro"},"source":"claude auth status --json"})"));
}

// A frame bus with no frames at all: the editor is not loaded.
boost::asio::awaitable<std::vector<webview::FrameEval>> no_frames(std::string, std::vector<std::int64_t>,
                                                                  std::uint64_t) {
  co_return std::vector<webview::FrameEval>{};
}

TEST_F(ClaudeSigninTest, PageStateOfAnEditorWithoutThePanelIsUnreached) {
  base::ScopedInstall<webview::FrameBus> bus(td::test::frame_bus_slot(), webview::FrameBus{.evaluate = &no_frames});
  install_claude_signin_routes(panel_);
  test::DispatchHarness harness;
  json answer = harness.get("/claude/auth-page-state").json();
  EXPECT_TRUE(answer.value("detail", "").starts_with("frame/context not found (target=")) << answer.dump();
  answer.erase("detail");
  EXPECT_EQ(answer, json::parse(R"({"ok":false,"reachable":false,"state":"unknown","_hints":{"note":
      "Could not reach the Claude panel webview context (workbench not loaded, or no panel state matched the probe)."}})"));
}

// A frame bus whose Claude panel shows the sign-in screen.
boost::asio::awaitable<std::vector<webview::FrameEval>> signed_out_panel(std::string script, std::vector<std::int64_t>,
                                                                         std::uint64_t) {
  const auto frames = testing::ClaudeEditorFrames::at_code_server();
  if (script == "location.href") co_return frames.located();
  if (script == claude_auth_probe_js()) co_return std::vector<webview::FrameEval>{frames.workbench(), frames.panel("1")};
  if (script == claude_auth_page_js()) {
    co_return std::vector<webview::FrameEval>{frames.panel(R"({"state":"subscription-button","chat_input":false})")};
  }
  co_return std::vector<webview::FrameEval>{};
}

// The new-tab road asks over the bus it runs on; the frames the test process installed have no
// editor at all.
TEST_F(ClaudeSigninTest, PageStateIsAskedOverTheBusItIsHanded) {
  const webview::FrameBus handed{.evaluate = &signed_out_panel};
  const auto page = run_async(claude_auth_page_state(handed));
  ASSERT_TRUE(page) << page.error().answer().dump();
  EXPECT_EQ((*page)["state"], "subscription-button");
  EXPECT_EQ((*page)["reachable"], true);
  EXPECT_FALSE(run_async(claude_auth_page_state(td::test::installed_frame_bus()))) << "the installed frames have no editor";
}

// The editor the whole scan reaches: the Claude panel on the frame bus, whose sign-in pages answer
// in turn (none: the panel is not drawn, so no frame takes the page probe; the last one stays) and
// whose readiness probe answers as an open panel or not at all; the scan's editor commands and the
// panel's at the stand-in editor extension over loopback HTTP; the sign-in check's status read in a
// scripted workspace.
// The process's test folder is made before the fixture's own folder and log: made later, it
// would take APPDATA and the log file over from them for the rest of the process.
struct ProcessTestDirFirst {
  ProcessTestDirFirst() { test::test_dir(); }
};

class ClaudeAuthScan : private ProcessTestDirFirst, public testing::ClaudeEditorTest {
 protected:
  void SetUp() override {
    ClaudeEditorTest::SetUp();
    std::lock_guard lock(mutex_);
    frames_ = testing::ClaudeEditorFrames::at_code_server();
    claude_auth_cache_clear();
    signed_in(R"({"loggedIn":true})");
  }
  void TearDown() override {
    claude_auth_cache_clear();
    ClaudeEditorTest::TearDown();
  }

  // From now on, the panel shows these pages in turn; the ensure-open finds it ready or not.
  void show(std::vector<std::optional<json>> pages, bool opens = true) {
    std::lock_guard lock(mutex_);
    pages_ = std::move(pages);
    next_ = 0;
    opens_ = opens;
  }
  // The Claude tool's status answer (the sign-in check's verdict).
  void signed_in(std::string status) {
    claude_auth_cache_clear();
    std::lock_guard lock(workspace_.mutex);
    workspace_.status = std::move(status);
  }
  // The commands the extension was sent, from its `from`-th on.
  std::vector<std::string> commands(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto sent = ext_->requests_to("/command");
    for (std::size_t n = from; n < sent.size(); ++n) out.push_back(sent[n]["body"].value("command", ""));
    return out;
  }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    std::lock_guard lock(mutex_);
    if (script == "location.href") return frames_.located();
    if (pages_.empty()) return {};
    const std::optional<json>& page = pages_[std::min(next_, pages_.size() - 1)];
    if (script == claude_auth_probe_js()) {
      if (page) return {frames_.workbench(""), frames_.panel("1")};
      ++next_;
      return {frames_.workbench("")};
    }
    if (script == claude_auth_page_js()) {
      ++next_;
      return {frames_.panel(page ? page->dump() : "")};
    }
    if (script == claude_panel_ready_js()) {
      if (opens_) return {frames_.workbench(""), frames_.panel("ready-input")};
      return {frames_.workbench("")};
    }
    return {};
  }

  std::mutex mutex_;
  testing::ClaudeEditorFrames frames_;
  std::vector<std::optional<json>> pages_;
  std::size_t next_ = 0;
  bool opens_ = true;
  FakeWorkspace workspace_;
  test::ScriptedFrameBus bus_{[this](const std::string& script) { return answer(script); }};
  // The scan's owner: the scripted workspace, and every pause a millisecond.
  ClaudePanel panel_{{.clock = base::system_clock(), .run = workspace_.run(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()},
                     {.panel = ClaudePanelTiming{.settle = 1ms, .activity_settle = 1ms},
                      .scan = ClaudeAuthScanTiming{.settle = 1ms}}};
};

TEST_F(ClaudeAuthScan, WholeScanRepairsAnUnrenderedPanelAtMostThreeTimes) {
  const std::optional<json> unknown;  // the panel not drawn: unreachable, state unknown
  const json compose = {{"state", "chat-compose"}, {"turns", 2}, {"oauth_url", ""}};
  const std::string close = "workbench.action.closeUnmodifiedEditors";
  const std::string scratch = "workbench.action.files.newUntitledFile";
  struct Case {
    const char* what;
    bool recover;
    std::vector<std::optional<json>> pages;
    bool ok;
    std::size_t steps;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"no repair asked", false, {unknown}, false, 1, {}},
      {"rendered at once", true, {compose}, true, 1, {}},
      {"rendered on the second try", true, {unknown, unknown, compose}, true, 5, {scratch, scratch, close}},
      {"never rendered", true, {unknown}, false, 7, {scratch, scratch, scratch, close}},
      {"a numeric state is unknown", true, {json{{"state", 7}}, json{{"state", "other"}}}, true, 3, {scratch, close}},
  };
  for (const auto& c : cases) {
    show(c.pages);
    const std::size_t before = commands().size();
    const json answer = run_async(claude_detect_auth_state(panel_, c.recover));
    EXPECT_EQ(answer["ok"], c.ok) << c.what;
    EXPECT_EQ(answer["steps"].size(), c.steps) << c.what;
    EXPECT_EQ(commands(before), c.commands) << c.what;
    EXPECT_EQ(answer["creds_authenticated"], true) << c.what;
  }

  // The records of a repair that worked on the second try, and the last page's facts; the panel's
  // reopening itself does not come through (each try runs the whole open ladder once).
  show({unknown, unknown, compose}, false);
  signed_in(R"({"loggedIn":"yes"})");
  const std::size_t before = commands().size();
  const json answer = run_async(claude_detect_auth_state(panel_, true));
  const json steps = answer["steps"];
  EXPECT_EQ(steps[0], json::parse(R"({"step":"scan /claude/auth-page-state","state":"unknown","reachable":false})"));
  EXPECT_EQ(steps[1], (json{{"step", "state=unknown \u2192 the Claude view isn't rendered \u2192 open a scratch tab + "
                                     "reopen Claude (1/3)"}}));
  EXPECT_EQ(steps[2], json::parse(R"j({"step":"rescan (1/3)","state":"unknown","ensure_open":null})j"));
  EXPECT_EQ(steps[4]["step"], "rescan (2/3)");
  EXPECT_EQ(answer["state"], "chat-compose");
  EXPECT_EQ(answer["turns"], 2);
  EXPECT_EQ(answer["reachable"], true);
  EXPECT_EQ(answer["creds_authenticated"], false);
  const auto sent = commands(before);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "claude-vscode.editor.open"), 2);
  EXPECT_EQ(sent.back(), close);
}

TEST_F(ClaudeAuthScan, DetectStateRouteTurnsTheRepairOffOnlyForFalse) {
  install_claude_signin_routes(panel_);
  test::DispatchHarness harness;
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> bodies = {
      {R"({"recover":false})", 1}, {R"({"recover":"no"})", 7}, {R"({"recover":0})", 7},
      {"not json", 7},             {std::nullopt, 7}};
  for (const auto& [body, steps] : bodies) {
    show({json{{"state", "unknown"}}});
    const test::Reply reply = harness.send("POST", "/claude/detect-state", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["steps"].size(), steps) << body.value_or("(none)");
  }
}

TEST_F(ClaudeSigninTest, FailureScanKeepsPagesThatNeedASignInOrSayMoreThanAHundredCharacters) {
  const auto answer_of = [](const json& facts) { return json{{"value", facts.dump()}}.dump(); };
  const json quiet100 = {{"needsAuth", false}, {"authButtonFound", false}, {"bodyLen", 100}};
  const json quiet101 = {{"needsAuth", false}, {"authButtonFound", false}, {"bodyLen", 101}};
  const json signed_out = {{"needsAuth", true}, {"authButtonFound", true}, {"bodyLen", 12}};
  EXPECT_EQ(claude_auth_failure_record(3, answer_of(quiet100)), std::nullopt);
  EXPECT_EQ(claude_auth_failure_record(4, answer_of(quiet101)), (json{{"context", 4}, {"data", quiet101}}));
  for (const std::string bad : {"", "{}", R"({"value":""})", R"({"value":5})", R"({"value":"not json"})", "<html>"}) {
    EXPECT_EQ(claude_auth_failure_record(0, bad), std::nullopt) << bad;
  }

  const std::vector<json> records = {*claude_auth_failure_record(4, answer_of(quiet101)),
                                     *claude_auth_failure_record(9, answer_of(signed_out))};
  const json answer = claude_auth_failure_answer(records, true);
  EXPECT_EQ(answer["auth_failure_detected"], true);
  EXPECT_EQ(answer["auth_button_visible"], true);
  EXPECT_EQ(answer["contexts_checked"], 15);
  EXPECT_EQ(answer["contexts_with_content"], 2);
  EXPECT_EQ(answer["scan_truncated"], true);
  EXPECT_EQ(claude_auth_failure_answer({records[0]}, false)["auth_failure_detected"], false);
}

TEST(ClaudeAuthLiveTest, LiveStateConsentWindowAndWindowsOnlyAnswers) {
  const json fresh = {{"active", false}, {"message", ""}, {"foreground", false}, {"can_raise", false}, {"status", ""}};
  ConsentWindow consent;
  ClaudeAuthLive live(consent);
  EXPECT_EQ(live.state_json(), fresh);
  consent.remember(42);
  consent.remember(0);
  EXPECT_TRUE(live.bring_consent_to_front());
  live.close_last_consent_window(base::system_clock());
  EXPECT_FALSE(live.bring_consent_to_front());
  EXPECT_FALSE(signin_window_is_open());
  EXPECT_EQ(answer_of(uia_authorize_on_hwnd(7, {"Authorize"}, 30000)), json::parse(R"({"ok":false,"error":"windows only"})"));
}

TEST(ClaudeAuthLiveTest, BrowserCensusCountsExactNamesAndTheFirefoxFamily) {
  const auto proc = std::filesystem::temp_directory_path() / ("td-proc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(proc);
  const auto add = [&](const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc / pid);
    std::ofstream(proc / pid / "comm") << comm << "\n";
  };
  const json none = {{"browser_open", false}, {"foreground", false}, {"count", 0}, {"titles", json::array()},
                     {"brand", ""}};
  EXPECT_EQ(auth_browser_state_in(proc), none);
  add("10", "firefox-develop");
  add("11", "GeckoMain");
  add("12", "Chrome");
  add("13", "google-chrome");
  add("14", "fire");
  add("self", "chrome");
  const json census = auth_browser_state_in(proc);
  EXPECT_EQ(census["count"], 2);
  EXPECT_EQ(census["browser_open"], true);
  EXPECT_TRUE(census["brand"] == "firefox-develop" || census["brand"] == "GeckoMain");
  std::filesystem::remove_all(proc);
}

}  // namespace
}  // namespace td::ai
