// activate-editor, test-velk-cli and claude-auth against scripted workspace answers, a scripted
// control API and a test clock that moves only when a step waits, so minutes of waiting run at once.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/ai/ai.h"
#include "workspace/test_runner.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "cloud/session_check.h"
#include "cloud/sign_in_intents.h"
#include "cloud/wslconfig_ledger.h"
#include "net/http_client.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/setup_helpers.h"
#include "paced_clock.h"
#include "setup/steps/proving_steps.h"
#include "setup/steps/setup_steps.h"
#include "setup_fixture.h"
#include "step_lines.h"
#include "support/run_on_tasks.h"
#include "core/telemetry/telemetry.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/velk_services.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::lines_of;
using testing::SetupTest;
using Clock = std::chrono::steady_clock;

using td::test::run_on_tasks;

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& one : lines_of(text)) {
    if (one == line) return true;
  }
  return false;
}

std::size_t count_prefix(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& one : lines_of(text)) n += one.starts_with(prefix);
  return n;
}

// What the fakes saw and what they answer; the clock moves only through the steps' waits.
struct World {
  std::mutex mutex;
  const base::Clock* clock = nullptr;
  std::uint32_t sleeps = 0;  // waits of the sign-in tick's length (one per sign-in pass)
  std::vector<std::string> commands;
  std::vector<std::string> root_commands;
  std::vector<std::pair<std::string, std::string>> stdin_runs;  // command, input
  std::vector<std::pair<std::string, std::string>> posts;       // path, body
  std::vector<std::uint32_t> post_ticks;                        // authorize ticks at each post
  std::vector<std::uint32_t> reopen_ticks;
  std::vector<std::string> banners;
  std::vector<std::string> claude_prompts;
  std::optional<std::optional<std::string>> api_key_token;
  int reloads = 0;
  std::optional<Clock::time_point> last_reload;
  std::optional<Clock::time_point> first_probe;

  Clock::time_point now() const { return clock->now(); }
  std::chrono::seconds since(Clock::time_point from) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - from);
  }
};

class ProvingSteps : public SetupTest {
 protected:
  ProvingSteps() {
    world_.clock = &clock_;
  }

  // This process's control API as the steps ask it, answered by the script.
  net::HttpClient control_api() {
    net::HttpClient c;
    // This process's control API, answered by the script.
    c.fetch = [this](const net::HttpRequest& request) -> std::expected<net::HttpResponse, std::string> {
      const std::string origin = fmt::format("http://127.0.0.1:{}", base::PortConfig::load().control);
      const std::string path = request.url.starts_with(origin) ? request.url.substr(origin.size()) : request.url;
      Exec answer;
      {
        std::lock_guard lock(world_.mutex);
        world_.posts.emplace_back(path, request.body);
        world_.post_ticks.push_back(authorize_ticks_);
        answer = control_(path, request.body);
      }
      if (!answer) return std::unexpected(answer.error());
      return net::HttpResponse{
          .status = 200, .status_line = {}, .headers = {}, .body = *answer, .effective_url = {}};
    };
    return c;
  }
  // The steps' workspace commands, recorded in the world and answered by the script.
  workspace::MachineExec machine() {
    workspace::MachineExec e;
    e.dexec = [this](const std::string& command) {
      std::lock_guard lock(world_.mutex);
      world_.commands.push_back(command);
      return dexec_(command);
    };
    e.dexec_root = [this](const std::string& command) {
      std::lock_guard lock(world_.mutex);
      world_.root_commands.push_back(command);
      return dexec_root_(command);
    };
    e.dexec_long = [this](const std::string& command, std::uint64_t) {
      std::lock_guard lock(world_.mutex);
      world_.commands.push_back(command);
      return dexec_(command);
    };
    e.with_stdin = [this](const workspace::Args& args, std::string input, std::chrono::milliseconds) -> Exec {
      std::lock_guard lock(world_.mutex);
      world_.stdin_runs.emplace_back(args.back(), std::move(input));
      return "";
    };
    return e;
  }

  // The sign-in banners, the sign-in window and the editor reloads, recorded in the world, and the
  // sign-in wait's usage-event span.
  SetupSteps::Signin recorded_signin() {
    SetupSteps::Signin signin(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()), td::test::test_telemetry(), td::test::test_sign_in().state);
    // The saved session's verdict and the pending intent's time left are the test's.
    signin.session.check = [this] { return verdict_; };
    signin.intents.secs_left = [this] { return intent_secs_left_; };
    // The browsers the census finds at each sign-in pass.
    signin.browsers.state = [this] { return browser_(world_.sleeps); };
    EditorReload& r = signin.reload;
    r.secs_since = [this]() -> std::uint64_t {
      if (!world_.last_reload) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(world_.since(*world_.last_reload).count());
    };
    r.request = [this](const shell::AppHandle&) {
      ++world_.reloads;
      world_.last_reload = world_.now();
    };
    SigninWindow& w = signin.window;
    w.reopen = [this](shell::AppHandle, std::uint32_t attempt, std::uint32_t limit) -> boost::asio::awaitable<void> {
      EXPECT_EQ(attempt, world_.reopen_ticks.size() + 1);
      EXPECT_EQ(limit, 3u);
      world_.reopen_ticks.push_back(world_.sleeps);
      co_return;
    };
    SigninBanners& b = signin.banners;
    b.show_waiting = [this](shell::AppHandle, std::string title, std::string text) -> boost::asio::awaitable<void> {
      EXPECT_EQ(title, "Signing in to Velk");
      world_.banners.push_back(std::move(text));
      co_return;
    };
    b.show_claude_prompt = [this](shell::AppHandle, std::string text) -> boost::asio::awaitable<void> {
      world_.claude_prompts.push_back(std::move(text));
      co_return;
    };
    b.clear = [](shell::AppHandle) -> boost::asio::awaitable<void> { co_return; };
    // The sign-in wait's span, as the usage events would carry it.
    telemetry::CascadeRecorder& e = signin.events;
    e.wait_start = [this](const std::string& kind, const std::string& step) { spans_.push_back("start " + kind + " " + step); };
    e.wait_end = [this](const std::string& kind) { spans_.push_back("end " + kind); };
    return signin;
  }

  // The API key files record the token they are handed; the relay starts.
  SetupSteps::Services services() {
    return {.waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
            .keys = {.ensure = [this](const std::optional<std::string>& token) -> std::expected<void, std::string> {
              world_.api_key_token = token;
              return {};
            }},
            .velk = {.start_relay = []() -> std::expected<void, std::string> { return {}; }}};
  }

  void sign_in_now() const { write("tessaren-session.txt", "  session-token-value \n"); }
  // The network-mode ledger noted that the editor loaded on mirrored networking.
  static bool editor_load_noted() {
    const nlohmann::json ledger = cloud::read_wslconfig_ledger();
    return ledger.is_object() && ledger.contains("editor_loaded_on_mirrored") && ledger["editor_loaded_on_mirrored"] == true;
  }

  std::function<Exec(const std::string&)> dexec_ = [](const std::string&) -> Exec { return ""; };
  std::function<Exec(const std::string&)> dexec_root_ = [](const std::string&) -> Exec { return ""; };
  std::function<nlohmann::json(std::uint32_t sleeps)> browser_ = [](std::uint32_t) {
    return nlohmann::json{{"browser_open", true}};
  };
  std::function<Exec(const std::string& path, const std::string& body)> control_ = [](const std::string&,
                                                                                       const std::string&) -> Exec {
    return std::unexpected(std::string("connection refused"));
  };
  std::string verdict_ = "valid";
  std::optional<std::int64_t> intent_secs_left_ = 600;
  std::atomic<std::uint32_t> authorize_ticks_{0};
  World world_;
  std::vector<std::string> spans_;
  // Where the network-mode ledger is kept.
  td::test::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
  // The clock moves only through the steps' waits; the sign-in tick's waits count the passes.
  testing::PacedClock clock_{[this](std::chrono::milliseconds wait) {
    if (wait == 1000ms) {
      ++world_.sleeps;
      ++authorize_ticks_;
    }
  }};
  // The workspace's environment is written at once, and code-server never restarts for it.
  static WorkspaceParts workspace() {
    WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
    parts.environment.refresh = [](const base::PortConfig&) -> std::expected<std::uint32_t, std::string> { return 4u; };
    parts.environment.take_dropin_restart = [] { return false; };
    return parts;
  }
  SetupSteps steps_{{.clock = clock_,
                     .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                     .telemetry = td::test::test_telemetry(),
                     .sign_in = td::test::test_sign_in().state,
                     .signin = recorded_signin(),
                     .exec = machine(),
                     .http = control_api(),
                     .services = services(),
                     .workspace = workspace()}};
};

// ---- activate-editor ----

// The editor's API answers once this long has passed since the first probe.
std::function<Exec(const std::string&)> api_live_after(World& world, std::optional<std::chrono::seconds> after) {
  return [&world, after](const std::string& command) -> Exec {
    if (command.find("8821 8822 8823 8824 8825") == std::string::npos) return "";
    if (!world.first_probe) world.first_probe = world.now();
    if (after && world.since(*world.first_probe) >= *after) return "velk-vscode\n";
    return "";
  };
}

TEST_F(ProvingSteps, SignedInAndTheApiLiveAtOnceBindsAndEndsWithoutAReload) {
  sign_in_now();
  dexec_ = api_live_after(world_, 0s);
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(lines_of(*result),
            (std::vector<std::string>{"  ✓ workspace env bound to this launch (proxy :47083, 4 vars)",
                                      "  ✓ api key written through (tools authenticate)",
                                      "  ✓ relay ensured (:8765/:8766)",
                                      "  ✓ :8821 editor-control API already live, velk-vscode activated (no reload "
                                      "needed)"}));
  ASSERT_TRUE(world_.api_key_token.has_value());
  EXPECT_EQ(*world_.api_key_token, std::optional<std::string>("session-token-value"));
  EXPECT_EQ(world_.reloads, 0);
  EXPECT_TRUE(editor_load_noted());
  EXPECT_TRUE(spans_.empty());
  // The token is handed on, never written to a log line.
  EXPECT_EQ(log_text().find("session-token-value"), std::string::npos);
}

TEST_F(ProvingSteps, ABlankSessionFileInstallsTheKeyMachineryWithoutAToken) {
  write("tessaren-session.txt", " \n\t");
  dexec_ = api_live_after(world_, 0s);
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(has_line(*result, "  ⚠ no session token yet; api key machinery installed, token lands at next launch"))
      << *result;
  ASSERT_TRUE(world_.api_key_token.has_value());
  EXPECT_FALSE(world_.api_key_token->has_value());
}

TEST_F(ProvingSteps, TheApiAfterFiftySecondsTakesOneReloadAndOneRebind) {
  sign_in_now();
  dexec_ = api_live_after(world_, 50s);
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(count_prefix(*result, "  … one re-bind of the editor iframe"), 1u) << *result;
  EXPECT_TRUE(has_line(*result,
                       "  … one re-bind of the editor iframe (still waiting ~40s for the extension to activate; NOT "
                       "reloading repeatedly, each reload restarts the extension host)"))
      << *result;
  EXPECT_EQ(lines_of(*result).back(), "  ✓ :8821 editor-control API live after ~50s, velk-vscode loaded");
  EXPECT_EQ(world_.reloads, 2);
  EXPECT_TRUE(editor_load_noted());
}

TEST_F(ProvingSteps, AReloadElsewhereThirtySecondsAgoIsWaitedForInsteadOfRepeated) {
  sign_in_now();
  dexec_ = api_live_after(world_, 20s);
  clock_.advance(1h);
  // 30 s before the check, which comes after the binding's 5 s pause.
  world_.last_reload = world_.now() - 25s;
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(has_line(*result,
                       "  … the editor was reloaded 30 s ago and may still be loading: waiting for that load instead "
                       "of reloading again"))
      << *result;
  EXPECT_EQ(world_.reloads, 0);
}

TEST_F(ProvingSteps, AnApiThatNeverAnswersHaltsAfterNinetySecondsWithOneRebind) {
  sign_in_now();
  dexec_ = api_live_after(world_, std::nullopt);
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_FALSE(result);
  EXPECT_EQ(lines_of(result.error()).back(),
            "  ✗ :8821 never answered after ~90s, the velk-vscode extension did not load. HALTING.");
  EXPECT_EQ(count_prefix(result.error(), "  … one re-bind"), 1u);
  EXPECT_EQ(world_.reloads, 2);
  EXPECT_FALSE(editor_load_noted());
  // The probe at once, then one every two seconds up to and including the one at 90 s.
  std::size_t probes = 0;
  for (const auto& command : world_.commands) probes += command.find("8821 8822") != std::string::npos;
  EXPECT_EQ(probes, 1u + 46u);
}

TEST_F(ProvingSteps, ADeadSessionWaitsForTheSignInAndCountsItsMinutes) {
  verdict_ = "dead";
  dexec_ = api_live_after(world_, 0s);
  browser_ = [this](std::uint32_t sleeps) {
    if (sleeps == 125) sign_in_now();
    return nlohmann::json{{"browser_open", true}};
  };
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  const auto lines = lines_of(*result);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  the saved Velk sign-in has expired: asking you to sign in again");
  EXPECT_EQ(lines[1], "Waiting for you to finish signing in to Velk. I opened it in your browser.");
  EXPECT_EQ(lines[2],
            "  … still waiting for sign-in (1m), finish the Approve step in your browser and I'll continue "
            "automatically.");
  EXPECT_EQ(lines[3],
            "  … still waiting for sign-in (2m), finish the Approve step in your browser and I'll continue "
            "automatically.");
  EXPECT_EQ(lines[4], "  ✓ signed in after 2m: continuing.");
  EXPECT_EQ(spans_, (std::vector<std::string>{"start signin activate-editor", "end signin"}));
  bool asked_user = false;
  for (const auto& call : emitted("install-step-progress")) {
    asked_user |= call.payload.value("needs_user_kind", "") == "velk-signin";
  }
  EXPECT_TRUE(asked_user);
  // The browser stayed open: one banner, no reopen.
  EXPECT_EQ(world_.banners.size(), 1u);
  EXPECT_TRUE(world_.reopen_ticks.empty());
}

TEST_F(ProvingSteps, AClosedSignInWindowIsReopenedAtTickThreeThenEveryFifteenAtMostThrice) {
  verdict_ = "missing";
  dexec_ = api_live_after(world_, 0s);
  browser_ = [this](std::uint32_t sleeps) {
    if (sleeps == 100) sign_in_now();
    return nlohmann::json{{"error", "not available in this build"}};
  };
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(world_.reopen_ticks, (std::vector<std::uint32_t>{3, 18, 33}));
  // Sent once per change of text, not once a second.
  EXPECT_EQ(world_.banners,
            (std::vector<std::string>{
                "The Velk sign-in window closed, so I am opening it again. Finish it there and I will carry on setting "
                "up by myself.",
                "The Velk sign-in window is closed. Press the button below when you are ready and I will open it "
                "again."}));
}

TEST_F(ProvingSteps, AnExpiredLinkStopsReopeningAndSaysSoOnce) {
  verdict_ = "missing";
  intent_secs_left_ = 0;
  dexec_ = api_live_after(world_, 0s);
  browser_ = [this](std::uint32_t sleeps) {
    if (sleeps == 20) sign_in_now();
    return nlohmann::json{{"browser_open", false}};
  };
  const StepResult result = run_on_tasks(activate_editor(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(world_.reopen_ticks.empty());
  EXPECT_EQ(world_.banners, (std::vector<std::string>{"The sign-in link timed out while you were away. Press the "
                                                      "button below and I will open a fresh one; setup carries on the "
                                                      "moment you are signed in."}));
  const std::string log = log_text();
  const std::string noted = "[auth] the Velk sign-in link expired while we were still waiting";
  ASSERT_NE(log.find(noted), std::string::npos);
  EXPECT_EQ(log.find(noted, log.find(noted) + 1), std::string::npos);
}

TEST_F(ProvingSteps, DroppingTheStepEndsTheSignInWaitAndClosesItsSpan) {
  verdict_ = "missing";
  // Real timers, so the drop cancels a real wait.
  const SetupSteps real_timers({.clock = base::system_clock(),
                                .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                                .telemetry = td::test::test_telemetry(),
                                .sign_in = td::test::test_sign_in().state,
                                .signin = recorded_signin(),
                                .exec = machine(),
                                .http = control_api(),
                                .services = services(),
                                .workspace = workspace()},
                               {.proving = {.signin_tick = 5ms}});
  const auto dropped = run_on_tasks(base::within(300ms, activate_editor(real_timers, app_)));
  EXPECT_FALSE(dropped.has_value());
  EXPECT_EQ(spans_, (std::vector<std::string>{"start signin activate-editor", "end signin"}));
}

// ---- test-velk-cli ----

struct VelkCliCase {
  const char* name;
  std::string ferrin;
  std::string probe;
  std::string environment;
  bool passes;
  const char* failed_line;
};

TEST_F(ProvingSteps, VelkCliGateReadsEachRouteClassFromItsAnswer) {
  const std::string url = "http://127.0.0.1:47083";
  const std::string good_env = "Environment=VELK_FERRIN_URL=" + url + " VELK_TESSAREN_URL=" + url + "\n";
  const std::string good_probe = "probe: {\"sse_connections\": 0, \"browser_connected\": false}\n";
  const std::vector<VelkCliCase> cases = {
      {"all three answer", "{\"user\": \"ada\"}", good_probe, good_env, true, nullptr},
      {"a JSON error", "{\"error\": \"boom\"}", good_probe, good_env, false,
       "  ✗ GATE FAILED after 6 attempts (ferrin_ok=false, tessaren_ok=true, ai_shell_ok=true). velk-cli can't reach "
       "Velk through the proxy, env/proxy/api-key issue (ai_shell_ok=false means the AI's non-login shells would "
       "escape to the real cloud). HALTING."},
      {"401", "HTTP 401 UnAuthorized", good_probe, good_env, false, nullptr},
      {"a probe without its members", "{\"user\": \"ada\"}", "{\"ok\": true}", good_env, false, nullptr},
      {"only the ferrin variable", "{\"user\": \"ada\"}", good_probe, "Environment=VELK_FERRIN_URL=" + url, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.commands.clear();
    dexec_ = [&c](const std::string& command) -> Exec {
      if (command.find("ferrin user get") != std::string::npos) return c.ferrin;
      if (command.find("tessaren probe") != std::string::npos) return c.probe;
      if (command.find("--version") != std::string::npos) return "velk-cli 0.5.12\n";
      return "";
    };
    dexec_root_ = [&c](const std::string&) -> Exec { return c.environment; };
    const StepResult result = test_velk_cli(steps_, app_);
    const std::string text = result ? *result : result.error();
    EXPECT_EQ(result.has_value(), c.passes) << text;
    if (c.passes) {
      EXPECT_EQ(lines_of(text),
                (std::vector<std::string>{
                    "Verifying velk-cli reaches Velk via the proxy (ferrin path + tessaren proxy reachability). The "
                    "browser-SSE readiness is gated later, at Welcome, where the workspace pane mounts.",
                    "  [1/6] ferrin path (velk-cli ferrin user get): ✓ OK",
                    "  [1/6] tessaren proxy reachability (velk-cli tessaren probe answered=true, "
                    "browser_connected=false, expected false here): ✓ OK (proxy + velk-cli plumbing works)",
                    "  [1/6] AI-shell env (code-server service → non-login child shells inherit the live proxy): ✓ OK",
                    "  (info) env-less file fallback (velk-cli ≥0.5.12 + ~/.velk/td-proxy-url): ✓ works: velk-cli "
                    "0.5.12",
                    "  ✓ GATE PASSED: velk-cli reaches Velk on ALL three: ferrin path, tessaren proxy, AND the "
                    "AI-shell (code-server) env. Browser-SSE mutation-readiness is gated at Welcome."}));
    } else {
      EXPECT_TRUE(lines_of(text).back().starts_with("  ✗ GATE FAILED after 6 attempts")) << text;
      EXPECT_TRUE(lines_of(text).back().ends_with("HALTING.")) << text;
      if (c.failed_line) {
        EXPECT_EQ(lines_of(text).back(), c.failed_line);
      }
      // A class that passed is not asked again.
      std::size_t ferrin_asks = 0;
      for (const auto& command : world_.commands) ferrin_asks += command.find("ferrin user get") != std::string::npos;
      EXPECT_EQ(ferrin_asks, c.ferrin.find("ada") != std::string::npos ? 1u : 6u);
    }
    // The proxy's address reaches the shell as one quoted word.
    EXPECT_NE(world_.commands.front().find("VELK_FERRIN_URL='" + url + "'"), std::string::npos)
        << world_.commands.front();
  }
}

// ---- claude-auth ----

constexpr const char* kSecret = "{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-very-secret\"}}";

TEST_F(ProvingSteps, StoredCredentialsThatPassTheLiveCheckEndTheStep) {
  dexec_ = [](const std::string& command) -> Exec {
    if (command.find("test -s") != std::string::npos) return "YES\n";
    if (command.find("auth status --json") != std::string::npos) return "{\"loggedIn\":true,\"authMethod\":\"x\"}\n";
    return "";
  };
  const StepResult result = run_on_tasks(claude_auth(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(lines_of(*result),
            (std::vector<std::string>{
                "Verifying the stored Claude token with the LIVE CLI (claude auth status --json), NOT the creds file...",
                "  ✓ Claude token VERIFIED LIVE, authenticated (loggedIn=true authMethod=x). The first-message step "
                "will work."}));
  EXPECT_TRUE(world_.posts.empty());
}

TEST_F(ProvingSteps, DeadStoredCredentialsAreDiscardedAndTheStartAnswerDecides) {
  struct Case {
    const char* name;
    Exec answer;
    bool ok;
    const char* line;  // the line after the two sign-in lines
  };
  const std::vector<Case> cases = {
      {"no url", "{\"ok\":true}", true, nullptr},
      {"blocked without a message", "{\"ok\":false,\"blocked\":{}}", false,
       "  ✗ Sign-in preflight found a blocker: This computer cannot reach the workspace loopback; the sign-in "
       "callback cannot land."},
      {"an error", "{\"ok\":false,\"error\":\"claude not installed\"}", true,
       "  · The Claude CLI could not start a sign-in (claude not installed)."},
      {"an error without reason", "{\"ok\":false}", true, "  · The Claude CLI could not start a sign-in (no reason given)."},
      {"no answer", std::unexpected(std::string("connection refused")), true,
       "  · The CLI sign-in request failed (connection refused)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.commands.clear();
    world_.posts.clear();
    world_.claude_prompts.clear();
    write(kClaudeBackupFile, kSecret);
    dexec_ = [](const std::string& command) -> Exec {
      if (command.find("test -s") != std::string::npos) return "YES\n";
      if (command.find("auth status --json") != std::string::npos) return "Error: not ready\n";
      return "";
    };
    control_ = [&c](const std::string&, const std::string&) { return c.answer; };
    const StepResult result = run_on_tasks(claude_auth(steps_, app_));
    const std::string text = result ? *result : result.error();
    EXPECT_EQ(result.has_value(), c.ok) << text;
    EXPECT_TRUE(has_line(text,
                         "  ✗ Stored token FAILED the live check (claude auth status --json returned no/invalid JSON "
                         "(token dead or CLI not ready)), DEAD even though the creds file looked fine. Discarding it; "
                         "a fresh sign-in is required."))
        << text;
    EXPECT_FALSE(exists(kClaudeBackupFile));
    EXPECT_NE(std::find(world_.commands.begin(), world_.commands.end(), "rm -f /home/velk/.claude/.credentials.json"),
              world_.commands.end());
    ASSERT_EQ(world_.posts.size(), 1u);
    EXPECT_EQ(world_.posts[0], (std::pair<std::string, std::string>{"/claude/cli-auth/start", ""}));
    const auto lines = lines_of(text);
    if (c.line) {
      EXPECT_EQ(lines[lines.size() - (c.ok ? 2 : 1)], c.line);
    }
    if (c.ok) {
      EXPECT_EQ(lines.back(),
                "  ⤷ The Claude CLI did not return a sign-in link (a non-subscription account, or the CLI was not "
                "ready in time). Falling back to the in-editor sign-in, which runs in the Welcome step.");
    } else {
      EXPECT_EQ(world_.claude_prompts, (std::vector<std::string>{"This computer cannot reach the workspace loopback; "
                                                                 "the sign-in callback cannot land."}));
    }
  }
}

TEST_F(ProvingSteps, AStartAnswerThatIsNotJsonHandsOver) {
  control_ = [](const std::string&, const std::string&) -> Exec { return "<html>oops</html>"; };
  const StepResult result = run_on_tasks(claude_auth(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  const auto lines = lines_of(*result);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("  · Could not read the CLI sign-in response (")) << *result;
}

TEST_F(ProvingSteps, ASignInInTheBrowserIsWaitedForAndBackedUpOwnerOnly) {
  recorder_->add_window("td");
  control_ = [](const std::string& path, const std::string&) -> Exec {
    if (path == "/claude/cli-auth/start") return "{\"ok\":true,\"url\":\"https://claude.example/oauth?code=1\"}";
    return "{\"ok\":true}";
  };
  dexec_ = [this](const std::string& command) -> Exec {
    const bool signed_in = authorize_ticks_ >= 720;  // 12 minutes
    if (command.find("test -s") != std::string::npos) return signed_in ? "YES\n" : "NO\n";
    if (command.find("pgrep") != std::string::npos) return "YES\n";
    if (command.starts_with("cat /home/velk/.claude/.credentials.json")) return std::string("\n") + kSecret + "\n";
    if (command.find("auth status --json") != std::string::npos) return "{\"logged_in\":true}";
    return "";
  };
  const StepResult result = run_on_tasks(claude_auth(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  const auto lines = lines_of(*result);
  EXPECT_EQ(lines.back(), "  ✓ live CLI check: loggedIn=true authMethod=? (CLI + extension share these credentials).");
  EXPECT_TRUE(has_line(*result, "  ✓ Claude is signed in. Authentication gate PASSED."));
  EXPECT_EQ(count_prefix(*result, "  · Still waiting for you to click Authorize ("), 11u);
  ASSERT_EQ(world_.posts.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(world_.posts[1].second),
            (nlohmann::json{{"url", "https://claude.example/oauth?code=1"}, {"trigger", "claude-auth"}, {"must_show", true}}));
  EXPECT_EQ(world_.claude_prompts.size(), 1u);
  // Set-up's window came to the front.
  EXPECT_EQ(recorder_->calls_of("focus").size(), 1u);

  EXPECT_EQ(read(kClaudeBackupFile), kSecret);
  struct stat info {};
  ASSERT_EQ(::stat((config() / kClaudeBackupFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(result->find("sk-ant"), std::string::npos);
  EXPECT_EQ(log_text().find("sk-ant"), std::string::npos);
}

TEST_F(ProvingSteps, ADeadSignInIsReArmedAtTicksThirtyAndSixtyOnlyThenTheGateFails) {
  control_ = [](const std::string& path, const std::string&) -> Exec {
    if (path == "/claude/cli-auth/start") return "{\"ok\":true,\"url\":\"https://claude.example/oauth\"}";
    return "{}";
  };
  dexec_ = [](const std::string& command) -> Exec {
    if (command.find("test -s") != std::string::npos) return "NO\n";
    if (command.find("pgrep") != std::string::npos) return "NO\n";
    return "";
  };
  const StepResult result = run_on_tasks(claude_auth(steps_, app_));
  ASSERT_FALSE(result);
  EXPECT_EQ(lines_of(result.error()).back(),
            "  ✗ The Claude sign-in did not complete within 15 minutes. This step is a gate, so setup pauses here until "
            "you sign in.");
  std::vector<std::uint32_t> rearm_ticks;
  for (std::size_t i = 0; i < world_.posts.size(); ++i) {
    if (world_.posts[i] == std::pair<std::string, std::string>{"/claude/cli-auth/start", "{}"}) {
      rearm_ticks.push_back(world_.post_ticks[i]);
    }
  }
  EXPECT_EQ(rearm_ticks, (std::vector<std::uint32_t>{30, 60}));
  EXPECT_EQ(count_prefix(result.error(), "  · A fresh Claude sign-in is open in your browser."), 2u);
  EXPECT_EQ(world_.claude_prompts.back(),
            "The Claude sign-in has not finished yet. Hit Retry below: a fresh Authorize page opens in your browser, "
            "one click there and the sign-in completes by itself.");
}

TEST_F(ProvingSteps, OnlyABackupLongerThanTenCharactersIsRestoredAndOnlyOnStandardInput) {
  dexec_ = [](const std::string& command) -> Exec {
    if (command.find("test -s") != std::string::npos) return "YES\n";
    if (command.find("auth status --json") != std::string::npos) return "{\"loggedIn\":true,\"authMethod\":\"x\"}";
    return "";
  };
  write(kClaudeBackupFile, "  0123456789 \n");
  ASSERT_TRUE(run_on_tasks(claude_auth(steps_, app_)));
  EXPECT_TRUE(world_.stdin_runs.empty());

  write(kClaudeBackupFile, std::string(kSecret) + "\n");
  const StepResult result = run_on_tasks(claude_auth(steps_, app_));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(lines_of(*result).front(), "Restoring saved Claude credentials from backup...");
  ASSERT_EQ(world_.stdin_runs.size(), 1u);
  EXPECT_EQ(world_.stdin_runs[0].second, kSecret);
  EXPECT_EQ(world_.stdin_runs[0].first.find("sk-ant"), std::string::npos);
  for (const auto& command : world_.commands) EXPECT_EQ(command.find("sk-ant"), std::string::npos) << command;
}

}  // namespace
}  // namespace td::setup
