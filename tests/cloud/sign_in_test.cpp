// Sign-in through intents against the cloud stand-in: the start's gate, the approval picked up
// by a poll or by the background poller, expiry, and the small page commands around them.

#include <regex>

#include <gmock/gmock.h>

#include "cloud/cloud.h"
#include "cloud/session_files.h"
#include "cloud/sign_in_intents.h"
#include "base/tasks.h"
#include "cloud_env.h"
#include "shell/recording_app_shell.h"
#include "core/telemetry/telemetry.h"
#include "support/test_telemetry.h"

namespace td::cloud::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SignIn : public CloudEnv {
 protected:
  SignIn() {
    events_.signin_screen = [this](const std::string& state, const std::optional<std::string>& reason) {
      std::lock_guard lock(mutex_);
      screens_.push_back(state + (reason ? "/" + *reason : ""));
    };
    save("install-id.txt", std::string(kInstallId) + "\n");
    recording_->add_window("td");
  }
  ~SignIn() override {
    // Pollers left running retire at their next turn; they must not outlive what they report to.
    state_.retire_pollers();
    EXPECT_TRUE(eventually([&] { return state_.pollers_running() == 0; }));
    EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
  }
  std::vector<std::string> screens() {
    std::lock_guard lock(mutex_);
    return screens_;
  }
  // The cloud's commands' reach on the sign-in under test.
  CommandReach reach() {
    return {.sender = td::test::test_telemetry(), .sign_in = state_, .claude = claude_, .offline_log = offline_log_};
  }
  std::vector<std::string> dramas() {
    std::lock_guard lock(mutex_);
    return dramas_;
  }
  // Waits (bounded) until the condition holds; the poller runs on the shared run time.
  template <class Cond>
  bool eventually(Cond cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  static constexpr std::string_view kInstallId = "0f8e2a4c-5b6d-4e7f-9a1b-2c3d4e5f6a7b";
  std::shared_ptr<shell::RecordingAppShell> recording_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recording_;
  // The starts' sign-in screens, noted in screens_.
  telemetry::CascadeRecorder events_;
  std::mutex mutex_;
  std::vector<std::string> screens_;
  std::vector<std::string> dramas_;
  ai::ConsentWindow consent_;
  ai::ClaudeAuthLive claude_{consent_};
  OfflineLog offline_log_;
  // What a fresh key reaches the workspace through, on the system clock. Never freed: the key's
  // task may still hold on to it after the test.
  workspace::ManagementRunner& runner_ = *new workspace::ManagementRunner({.clock = base::system_clock()});
  // The sign-in under test, on the fixture's clock and pauses; its banner notes what it shows in
  // dramas_.
  SignInState state_{{.clock = clock_,
                      .claude = claude_,
                      .runner = runner_,
                      .banner = {.show = [this](const shell::AppHandle&, const std::string& level,
                                                const std::string&) {
                                   std::lock_guard lock(mutex_);
                                   dramas_.push_back(level);
                                 },
                                 .clear = [this](const shell::AppHandle&) {
                                   std::lock_guard lock(mutex_);
                                   dramas_.push_back("cleared");
                                 }},
                      .pauses = pauses_}};
};

TEST(SignInGate, Rules) {
  using S = SessionNow;
  const PendingSummary fresh{600, 5, false}, short_left{119, 5, false}, spent{600, 5, true}, young{std::nullopt, 89, false},
      old{std::nullopt, 90, false};
  struct Case {
    bool force, signed_out;
    S session;
    std::optional<PendingSummary> pending;
    int outcome;
  };
  for (const Case& c : std::vector<Case>{
           {false, true, S::Valid, fresh, 0},   {true, true, S::Valid, fresh, 1},    {true, true, S::Missing, fresh, 4},
           {false, false, S::Valid, fresh, 1},  {false, false, S::Unverified, {}, 2}, {true, false, S::Unverified, {}, 4},
           {true, false, S::Missing, fresh, 4}, {false, false, S::Missing, {}, 4},    {false, false, S::Missing, spent, 4},
           {false, false, S::Missing, fresh, 3}, {false, false, S::Missing, short_left, 4},
           {false, false, S::Missing, young, 3}, {false, false, S::Missing, old, 4}}) {
    EXPECT_EQ(gate_intent_start(c.force, c.signed_out, c.session, c.pending), c.outcome)
        << c.force << c.signed_out << static_cast<int>(c.session);
  }
  for (auto [ttl, budget] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 330}, {300, 330}, {1200, 1230}, {7200, 7230}, {86400, 7230}, {-5, 330}}) {
    EXPECT_EQ(signin_poll_budget_secs(ttl), budget) << ttl;
  }
  EXPECT_EQ(session_now_from("dead"), S::Missing);
  EXPECT_EQ(session_now_from("unknown"), S::Unverified);
}

TEST(SignInTime, Rfc3339) {
  const auto t = parse_rfc3339("2026-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339_utc(*t), "2026-01-02T02:04:05.500+00:00");
  EXPECT_EQ(rfc3339_utc(*parse_rfc3339("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(rfc3339_utc(*parse_rfc3339("2026-01-02T03:04:05.000001Z")), "2026-01-02T03:04:05.000001+00:00");
  for (const char* bad : {"", "tomorrow", "2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
  EXPECT_FALSE(intent_secs_left(json{{"expires_at", 5}}, base::system_clock()));
  EXPECT_LT(*intent_secs_left(json{{"expires_at", "2000-01-01T00:00:00Z"}}, base::system_clock()), 0);
}

TEST_F(SignIn, ApprovalThroughThePollSavesBothFilesOwnerOnly) {
  save("signed-out.flag", "x");
  auto intent = auth_intent_start(state_, events_, app_, true, std::string("login_page_click"));
  ASSERT_TRUE(intent) << intent.error();
  const std::string token = (*intent)["token"];
  EXPECT_EQ((*intent)["ok"], true);
  EXPECT_FALSE((*intent)["confirmation_code"].get<std::string>().empty());
  EXPECT_THAT((*intent)["auth_url"].get<std::string>(),
              HasSubstr("/auth/intent?token=" + token + "&install_id=" + std::string(kInstallId) + "&app=linux&app_version="));
  EXPECT_FALSE(fs::exists(config("signed-out.flag")));
  EXPECT_TRUE(logged("[auth] user clicked Sign in after a sign-out: automatic sign-in un-parked"));
  EXPECT_FALSE(logged(token)) << "the intent token is masked in the log";
  // The background poller may already have asked for the status, so look for the intent's own POST.
  const auto sent = cloud_.requests();
  const auto post = std::find_if(sent.begin(), sent.end(), [](const json& r) {
    return r["method"] == "POST" && r["path"] == "/auth/intents";
  });
  ASSERT_NE(post, sent.end());
  EXPECT_EQ(json::parse((*post)["body"].get<std::string>()), (json{{"install_id", kInstallId}, {"max_age", 7776000}}));

  EXPECT_EQ(*auth_intent_poll(state_, app_, token), (json{{"ok", true}, {"state", "pending"}}));
  cloud_.hook("approve", {{"token", token}, {"session_token", "SESSION-1"}});
  auto approved = auth_intent_poll(state_, app_, token);
  ASSERT_TRUE(approved);
  EXPECT_EQ(*approved, (json{{"ok", true}, {"state", "authenticated"}}));
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "SESSION-1");
  EXPECT_EQ(read_file(config("replay-session.txt")), "SESSION-1");
  EXPECT_EQ(mode_of(config("tessaren-session.txt")), 0600u);
  EXPECT_EQ(mode_of(config("replay-session.txt")), 0600u);
  // The program comes forward and set-up's banner goes.
  EXPECT_TRUE(eventually([&] { return logged("[auth] token injection: handled by the wsl-startup api-key path"); }));
  {
    // The window came forward at the first attempt, then the sign-in window was let go and the
    // banner went, then the closing line.
    const std::string log = log_text();
    const auto bringing = log.find("[auth] Bringing TD to the foreground after Velk auth completion\u2026");
    const auto reasserted = log.find("[auth] TD foreground re-asserted after Velk auth completion");
    const auto closed = log.find("[auth] Signed in \u2713: closed the sign-in window.");
    const auto injection = log.find("[auth] token injection: handled by the wsl-startup api-key path");
    ASSERT_NE(bringing, std::string::npos);
    EXPECT_LT(bringing, reasserted);
    EXPECT_LT(reasserted, closed);
    EXPECT_LT(closed, injection);
  }
  EXPECT_TRUE(eventually([&] { return !dramas().empty(); }));
  EXPECT_EQ(dramas().front(), "cleared");
  ASSERT_FALSE(recording_->calls_of("show").empty());
  EXPECT_EQ(recording_->calls_of("show").front().label, "td");
  EXPECT_EQ(recording_->calls_of("focus").front().label, "td");
  EXPECT_FALSE(logged("SESSION-1"));
  // The workspace does not run: its key files wait for its next start.
  EXPECT_TRUE(eventually([&] { return logged("[auth] workspace not running, login token propagates on next start"); }));
  EXPECT_FALSE(machine_key("home"));

  // Signed in now: the next start opens nothing.
  cloud_.hook("session", {{"token", "SESSION-1"}});
  EXPECT_EQ(*auth_intent_start(state_, events_, app_, false, std::nullopt),
            (json{{"ok", false}, {"signed_in", true}}));
  // The background poller ends too: it saw the session land, or took the approval itself.
  EXPECT_TRUE(eventually([&] {
    auto s = screens();
    return std::find(s.begin(), s.end(), "token_saved/frontend") != s.end() ||
           std::find(s.begin(), s.end(), "token_saved/backend") != s.end();
  }));
}

// A sign-in carries the fresh token into the running workspace as its API key, on the helper's
// standard input only; a sign-out removes both copies again.
TEST_F(SignIn, TheFreshTokenReachesTheRunningWorkspacesKeyFiles) {
  machine_running();
  auto intent = auth_intent_start(state_, events_, app_, true, std::string("login_page_click"));
  ASSERT_TRUE(intent) << intent.error();
  const std::string token = (*intent)["token"];
  cloud_.hook("approve", {{"token", token}, {"session_token", "SESSION-KEY"}});
  ASSERT_TRUE(auth_intent_poll(state_, app_, token));
  EXPECT_TRUE(eventually([&] { return machine_key("home") == "SESSION-KEY" && machine_key("run") == "SESSION-KEY"; }))
      << log_text();
  EXPECT_TRUE(eventually([&] { return logged("[auth] fresh login token propagated to workspace (both persistence layers)"); }));
  EXPECT_FALSE(logged("SESSION-KEY"));
  EXPECT_EQ(read_file(root_ / "helper" / "calls.log").find("SESSION-KEY"), std::string::npos);

  ASSERT_TRUE(auth_proxy("/auth/clear-local", "POST", nullptr,
                         {.events = telemetry::program_cascade_recorder(td::test::test_telemetry()),
                          .offline_log = offline_log_}));
  EXPECT_TRUE(eventually([&] { return !machine_key("home") && !machine_key("run"); }));
  EXPECT_TRUE(eventually([&] { return logged("[auth] logout: workspace api-key copies removed"); }));
}

// Without a kept id (or with a malformed one) the intent makes this installation's id and keeps it,
// so that every later intent carries the same one.
TEST_F(SignIn, TheIntentCarriesThisInstallationsKeptId) {
  const auto sent_id = [&] {
    const auto sent = cloud_.requests();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if ((*it)["path"] == "/auth/intents") return json::parse((*it)["body"].get<std::string>())["install_id"];
    }
    return json();
  };
  for (const char* kept : {"", "not-an-id"}) {
    SCOPED_TRACE(kept);
    save("install-id.txt", kept);
    ASSERT_TRUE(auth_intent_start(state_, events_, app_, true, std::nullopt));
    const std::string made = read_file(config("install-id.txt"));
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << made;
    EXPECT_EQ(sent_id(), made);
    ASSERT_TRUE(auth_intent_start(state_, events_, app_, true, std::nullopt));
    EXPECT_EQ(sent_id(), made);
    EXPECT_EQ(read_file(config("install-id.txt")), made);
  }
}

TEST_F(SignIn, BackgroundPollerPicksUpTheApprovalAlone) {
  auto intent = auth_intent_start(state_, events_, app_, false, std::nullopt);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_TRUE(state_.poller_live());
  // A second automatic start hands back the same intent while its poller waits.
  EXPECT_EQ(*auth_intent_start(state_, events_, app_, false, std::nullopt), *intent);
  cloud_.hook("approve", {{"token", (*intent)["token"]}, {"session_token", "S-BG"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(config("tessaren-session.txt")) && !state_.poller_live(); }));
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "S-BG");
  EXPECT_TRUE(logged("[auth] backend poll captured the Velk session token after"));
  auto s = screens();
  EXPECT_THAT(s, ::testing::ElementsAre("opened_browser/auto", "approved", "token_saved/backend"));
}

TEST_F(SignIn, ANewerIntentRetiresTheOldPoller) {
  auto first = auth_intent_start(state_, events_, app_, false, std::nullopt);
  auto second = auth_intent_start(state_, events_, app_, true, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["token"], (*second)["token"]);
  EXPECT_TRUE(eventually([&] { return logged("[auth] backend poll retired after"); }));
  EXPECT_TRUE(state_.poller_live());
}

TEST_F(SignIn, ExpiryOfTheIntentOnScreenShowsTheRetry) {
  auto intent = auth_intent_start(state_, events_, app_, true, std::nullopt);
  ASSERT_TRUE(intent);
  cloud_.hook("expire", {{"token", (*intent)["token"]}});
  EXPECT_EQ(*auth_intent_poll(state_, app_, (*intent)["token"]), (json{{"state", "expired"}}));
  EXPECT_TRUE(logged("[auth] Intent expired (ferrin window), surfacing friendly retry"));
  // The program comes forward and set-up shows the retry banner (the background poller may see the
  // expiry too and show it again).
  EXPECT_TRUE(eventually([&] { return !dramas().empty(); }));
  EXPECT_TRUE(eventually([&] {
    return logged("[auth] Brought the front surface forward on intent-expiry so the retry is visible");
  }));
  EXPECT_TRUE(eventually([&] { return logged("[auth] backend poll: intent expired before capture"); }));
  auto* recording = static_cast<shell::RecordingAppShell*>(app_.get());
  EXPECT_TRUE(eventually([&] {
    for (const auto& call : recording->calls_of("emit")) {
      if (call.event == "velk-signin-expired") return true;
    }
    return false;
  }));

  // A superseded intent's expiry stays quiet.
  cloud_.hook("expire", {{"token", "old-token"}});
  EXPECT_EQ(*auth_intent_poll(state_, app_, "old-token"), (json{{"state", "expired"}}));
  EXPECT_TRUE(logged("[auth] a superseded intent expired"));
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
  EXPECT_THAT(dramas(), ::testing::Each(std::string("warn")));
  EXPECT_LE(dramas().size(), 2u);
}

TEST_F(SignIn, StartAnswersForEachSessionState) {
  save("signed-out.flag", "x");
  EXPECT_EQ(*auth_intent_start(state_, events_, app_, false, std::nullopt),
            (json{{"error", "You signed out. Click Sign in to start a new session."}, {"ok", false}, {"signed_out", true}}));
  fs::remove(config("signed-out.flag"));

  save("tessaren-session.txt", "S1");
  set_cloud_settings(CloudSettings{"http://127.0.0.1:9", "https://approve.example", true});
  EXPECT_EQ(*auth_intent_start(state_, events_, app_, false, std::nullopt),
            (json{{"error", "Could not reach Velk to check your saved sign-in."}, {"has_session", true}, {"offline", true},
                  {"ok", false}}));
  EXPECT_EQ(*auth_intent_start(state_, events_, app_, true, std::nullopt),
            (json{{"error", "No internet connection"}, {"offline", true}, {"ok", false}}));
  EXPECT_TRUE(fs::exists(config("tessaren-session.txt")));
}

TEST_F(SignIn, ServiceFailuresAndAMissingApprovalAddress) {
  cloud_.hook("script", {{"path", "/auth/intents"}, {"status", 500}, {"body", "oops"}});
  EXPECT_THAT(auth_intent_start(state_, events_, app_, true, std::nullopt).error(),
              StartsWith("Invalid JSON from intent API: "));
  cloud_.hook("script", {{"path", "/auth/intents"}, {"status", 503}, {"body", R"({"error":"busy"})"}});
  EXPECT_EQ(auth_intent_start(state_, events_, app_, true, std::nullopt).error(),
            R"(Intent API returned 503: {"error":"busy"})");

  cloud_.hook("config", {{"intent", {{"auth_url", nullptr}, {"expires_at", nullptr}}}});
  set_cloud_settings(CloudSettings{cloud_.base_url(), "https://approve.example", true});
  ScopedVar version("TD_APP_VERSION", "1.2.3");
  auto intent = auth_intent_start(state_, events_, app_, true, std::nullopt);
  ASSERT_TRUE(intent);
  EXPECT_EQ((*intent)["auth_url"], "https://approve.example/auth/intent?token=" + (*intent)["token"].get<std::string>() +
                                       "&install_id=" + std::string(kInstallId) + "&app=linux&app_version=1.2.3");
  EXPECT_TRUE(logged("[auth-ttl] velk intent created expires_at=<none returned by ferrin>"));
  EXPECT_TRUE(logged("[auth] backend poll armed for 1230s (intent ttl 1200s)"));

  cloud_.hook("script", {{"path", "/auth/intents/x/status"}, {"status", 410}, {"body", ""}});
  EXPECT_THAT(auth_intent_poll(state_, app_, "x").error(), StartsWith("Invalid JSON from intent poll: "));
  cloud_.hook("script", {{"path", "/auth/intents/y/status"}, {"status", 200}, {"body", "{}"}});
  EXPECT_EQ(*auth_intent_poll(state_, app_, "y"), (json{{"ok", true}, {"state", "unknown"}}));
}

TEST_F(SignIn, ReplayLoginAndTimingLog) {
  EXPECT_EQ(answer_command("replay_velk_login", json::object(), app_, reach()).error(), "No saved Velk session for replay");
  save("replay-session.txt", "R1\n");
  save("signed-out.flag", "x");
  EXPECT_EQ(*answer_command("replay_velk_login", json::object(), app_, reach()), (json{{"ok", true}, {"replayed", true}}));
  EXPECT_EQ(read_file(config("tessaren-session.txt")), "R1");
  EXPECT_TRUE(fs::exists(config("signed-out.flag")));

  (void)answer_command("auth_ttl_log", json{{"event", "velk approved"}, {"elapsedSecs", 12.5}}, app_, reach());
  (void)answer_command("auth_ttl_log", json{{"event", "velk intent expired"}, {"elapsedSecs", 13.5}, {"claimedTtlSecs", 900}},
                       app_, reach());
  EXPECT_TRUE(logged("[auth-ttl] velk approved after 12s\n"));
  EXPECT_TRUE(logged("[auth-ttl] velk intent expired after 14s (claimed 900s)\n"));
}

TEST_F(SignIn, LocalSessionReport) {
  EXPECT_EQ(session_local(), (json{{"present", false}, {"stamp", 0}}));
  save("tessaren-session.txt", " \n");
  auto blank = session_local();
  EXPECT_EQ(blank["present"], false);
  EXPECT_GT(blank["stamp"].get<std::uint64_t>(), 0u);
  save("tessaren-session.txt", "S1");
  EXPECT_EQ(session_local()["present"], true);

  save("replay-session.txt", "");
  EXPECT_EQ(replay_credentials(), (json{{"has_claude", false}, {"has_velk", true}, {"signed_out", false}}));
  fs::remove(config("replay-session.txt"));
  fs::create_directory(config("replay-session.txt"));
  save("replay-claude-credentials.json", "{}");
  EXPECT_EQ(replay_credentials(), (json{{"has_claude", true}, {"has_velk", true}, {"signed_out", false}}));
}

}  // namespace
}  // namespace td::cloud::testing
