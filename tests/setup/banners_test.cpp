// The set-up banners as the pages receive them (events and the main page's scripts, recorded),
// the Claude sign-in probe against a loopback stand-in of the control API's /claude/auth-status,
// and the sign-in watcher that resumes set-up after a late sign-in.

#include <gtest/gtest.h>

#include "base/port_config.h"
#include "setup/cascade/auth_watcher.h"
#include "setup/cascade/claude_auth_probe.h"
#include "cascade_fixture.h"
#include "support/loopback_responder.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::CascadeTest;

template <class T>
T await(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future).get();
}

// The stand-in's answers to /claude/auth-status, one per request in order (the last repeats).
class AuthStatusStandIn {
 public:
  explicit AuthStatusStandIn(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::uint16_t port() const { return server_.port(); }
  int requests() const { return requests_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  // Runs for the server's requests while the test thread reads the count, hence the atomic. Other
  // paths get a 404 and are not counted.
  std::optional<std::string> answer(const std::string& request) {
    if (test::LoopbackResponder::path_of(request) != "/claude/auth-status") {
      return test::LoopbackResponder::answer(404, "text/plain", "no");
    }
    const int n = requests_++;
    // With three answers, requests 0, 1, 2 and 3 get answers 0, 1, 2 and 2. The list must hold at
    // least one answer, since size() - 1 would wrap around on an empty one.
    return answers_[std::min<size_t>(static_cast<size_t>(n), answers_.size() - 1)];
  }
  std::vector<std::string> answers_;
  std::atomic<int> requests_{0};
  test::LoopbackResponder server_{[this](const std::string& request) { return answer(request); }};
};

std::string ok_json(std::string_view body, int status = 200) {
  return test::LoopbackResponder::answer(status, "application/json", body);
}

// The body decides, not the HTTP status: a 500 with a boolean false still means "not signed in",
// while the string "true", an error object, HTML or an array leaves the state unknown (nullopt).
TEST(ClaudeAuthState, OnlyABooleanAnswerCounts) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {ok_json(R"({"logged_in":true,"method":"oauth"})"), true},
      {ok_json(R"({"logged_in":false})", 500), false},
      {ok_json(R"({"logged_in":"true"})"), std::nullopt},
      {ok_json(R"({"error":"not available in this build"})", 503), std::nullopt},
      {ok_json("<html>nope</html>"), std::nullopt},
      {ok_json("[true]"), std::nullopt},
  };
  for (const auto& [reply, want] : cases) {
    AuthStatusStandIn standin({reply});
    EXPECT_EQ(claude_auth_state(ControlClient{2s}, standin.base()), want) << reply;
    // One question per call: an unusable answer is not asked for again.
    EXPECT_EQ(standin.requests(), 1);
  }
  // Nothing listening.
  std::uint16_t closed = 0;
  { AuthStatusStandIn gone({ok_json("{}")}); closed = gone.port(); }
  EXPECT_EQ(claude_auth_state(ControlClient{2s}, "http://127.0.0.1:" + std::to_string(closed)), std::nullopt);
}

class Banners : public CascadeTest {
 protected:
  // The body runs after the members are built, so standin_ is already listening and its port is
  // known.
  Banners() {
    // The watchers these banners start ask a control port where a stand-in says "not signed in".
    base::PortConfig ports;
    ports.control = standin_.port();
    (void)ports.save();
  }
  ~Banners() override {
    claude_drama_active().store(false);
    for (int i = 0; i < 400 && claude_drama_watcher().load(); ++i) std::this_thread::sleep_for(5ms);
  }
  // The watchers these tests start ask three times, 200 ms apart; the workspace's parts are on the
  // production waits.
  const CascadePacing pacing_{.clock = base::system_clock(),
                              .pauses = {.watcher_pause = 200ms, .watcher_polls = 3},
                              .recorder = telemetry::program_cascade_recorder(td::test::test_telemetry()),
                              .workspace = WorkspaceParts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()))};
  AuthStatusStandIn standin_{{ok_json(R"({"logged_in":false})")}};
};

TEST_F(Banners, LevelBannersGoToTheMainPageAsData) {
  const std::pair<std::string, std::string> cases[] = {
      {"error", "error"}, {"warn", "warn"}, {"info", "info"}, {"loud", "info"}, {"", "info"}};
  // The page's script gets a known variant, with "loud" and the empty level falling back to info,
  // while the event carries the level exactly as given.
  for (const auto& [level, variant] : cases) {
    await(show_drama(app_, level, "line one\n<b>\"two\"</b>"));
    const auto call = recorder_->calls_of("eval").back();
    EXPECT_EQ(call.label, "td");
    EXPECT_TRUE(call.script.ends_with(
        R"(({"message":"line one\n\u003cb>\"two\"\u003c/b>","variant":")" + variant + R"("}))"))
        << call.script.substr(call.script.size() - 80);
    EXPECT_EQ(emitted("setup-banner").back().payload,
              nlohmann::json({{"level", level}, {"message", "line one\n<b>\"two\"</b>"}}));
  }
}

TEST_F(Banners, TheMainPageIsTdElseMainElseNone) {
  auto only_main = std::make_shared<shell::RecordingAppShell>();
  only_main->add_window("main");
  await(show_drama(only_main, "error", "x"));
  ASSERT_EQ(only_main->calls_of("eval").size(), 1u);
  EXPECT_EQ(only_main->calls_of("eval")[0].label, "main");

  // No main page: the event still goes out, nothing is evaluated, no flag or watcher changes.
  auto none = std::make_shared<shell::RecordingAppShell>();
  // Raised first so that a clear which wrongly lowered it would show. It is lowered again below so
  // that a sign-in banner which wrongly raised it would show as well.
  claude_drama_active().store(true);
  await(clear_drama(none));
  EXPECT_TRUE(claude_drama_active().load());
  claude_drama_active().store(false);
  await(show_auth_waiting_banner(none, "Sign in", "waiting", pacing_));
  await(show_claude_cli_auth_prompt(none, "finish it", pacing_));
  EXPECT_TRUE(none->calls_of("eval").empty());
  // Three calls, one event each: without a main page the Claude prompt sends its banner event but
  // no notification event on top.
  EXPECT_EQ(none->calls_of("emit").size(), 3u);
  EXPECT_FALSE(claude_drama_active().load());
  EXPECT_FALSE(claude_drama_watcher().load());
}

TEST_F(Banners, ClearingTakesTheBannerDownAndLowersTheSignInFlag) {
  claude_drama_active().store(true);
  await(clear_drama(app_));
  // Comparing the dumped text works because nlohmann::json keeps object keys in alphabetical
  // order.
  EXPECT_EQ(emitted("setup-banner").back().payload.dump(),
            R"({"actions":[],"clear_blocked":true,"level":"info","message":"","title":""})");
  EXPECT_EQ(recorder_->calls_of("eval").back().label, "td");
  EXPECT_NE(recorder_->calls_of("eval").back().script.find("tessaren-setup-drama"), std::string::npos);
  EXPECT_FALSE(claude_drama_active().load());
}

TEST_F(Banners, SignInBannersStartOneWatcherAndTheClaudePromptAsksForANotification) {
  await(show_auth_waiting_banner(app_, "Finish signing in to Velk", "Your browser is waiting", pacing_));
  EXPECT_EQ(emitted("setup-banner").back().payload,
            nlohmann::json({{"browser_open", false}, {"level", "info"}, {"message", "Your browser is waiting"},
                            {"title", "Finish signing in to Velk"}}));
  EXPECT_NE(recorder_->calls_of("eval").back().script.find(R"("title":"Finish signing in to Velk","variant":"waiting")"),
            std::string::npos);
  EXPECT_TRUE(claude_drama_active().load());
  EXPECT_TRUE(claude_drama_watcher().load());

  // Shown while the first banner's watcher is still running, so this call must leave that watcher
  // in place and not add a second.
  await(show_claude_cli_auth_prompt(app_, "Press Authorize in your browser", pacing_));
  EXPECT_EQ(emitted("setup-banner").back().payload,
            nlohmann::json::parse(R"({"actions":[{"id":"retry","label":"Retry Claude sign-in","step":"claude-auth"}],
              "level":"warn","message":"Press Authorize in your browser","title":"Finish signing in to Claude"})"));
  EXPECT_NE(recorder_->calls_of("eval").back().script.find(R"("variant":"claude")"), std::string::npos);
  ASSERT_EQ(emitted("td-browser-notify").size(), 1u);
  EXPECT_EQ(emitted("td-browser-notify")[0].payload,
            nlohmann::json({{"body", "Press Authorize in your browser"}, {"requireInteraction", true},
                            {"tag", "tessaren-setup"}, {"title", "Finish signing in to Claude"}}));

  // One watcher for both banners: it ends after its questions, all "not signed in".
  for (int i = 0; i < 400 && claude_drama_watcher().load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(claude_drama_watcher().load());
  // Exactly the three polls of one watcher; a second watcher would have added its own questions to
  // the count.
  EXPECT_EQ(standin_.requests(), 3);
  EXPECT_FALSE(logged("late-auth cascade resume"));
}

TEST_F(Banners, AGlassBannerIsAWarningWithItsActions) {
  // Not a coroutine, unlike the other banner calls, so the event can be checked as soon as it
  // returns. The nested braces make an array holding one object, [{"id":"x"}].
  emit_glass_banner(app_, "Title", "Message", nlohmann::json::array({{{"id", "x"}}}));
  EXPECT_EQ(emitted("setup-banner").back().payload.dump(),
            R"({"actions":[{"id":"x"}],"level":"warn","message":"Message","title":"Title"})");
}

class Watcher : public CascadeTest {
 protected:
  void point_control_at(const AuthStatusStandIn& standin) {
    base::PortConfig ports;
    ports.control = standin.port();
    (void)ports.save();
  }
  // Polls for up to about 10 s (2000 times 5 ms) and checks once more after the last sleep, so a
  // condition met during that sleep still counts.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
};

TEST_F(Watcher, ALateSignInTakesTheBannerDownBringsTheWindowForwardAndResumesSetUp) {
  // Signed out, then an answer without the field, then signed in: the unknown second answer must
  // neither end the watcher nor count as a sign-in.
  AuthStatusStandIn standin({ok_json(R"({"logged_in":false})"), ok_json("{}"), ok_json(R"({"logged_in":true})")});
  point_control_at(standin);
  write_json("setup-steps-workspace.json", all_done());
  store_all({"open-welcome"}, "failed");

  spawn_claude_auth_watcher(app_, pacing());
  // The second spawn finds a watcher running and must do nothing. The three requests and the
  // single focus call checked below depend on that.
  spawn_claude_auth_watcher(app_, pacing());
  // The last thing the resume logs, so waiting for it keeps the checks below from racing with the
  // watcher.
  ASSERT_TRUE(wait_for([&] { return logged("[claude-auth] late-auth cascade resume finished: Ok(\"{"); })) << log_text();
  EXPECT_TRUE(logged("[claude-auth] auth-status now reports signed in — clearing the banner AND resuming the cascade "
                     "(late Authorize after the step gave up)"));
  EXPECT_EQ(standin.requests(), 3);
  EXPECT_FALSE(claude_drama_watcher().load());
  EXPECT_FALSE(claude_drama_active().load());
  // No banner was shown in this test, so the first banner event is the one that clears;
  // clear_blocked marks it.
  EXPECT_EQ(emitted("setup-banner")[0].payload["clear_blocked"], true);
  // The window came forward before the cascade resumed, and the resume ran the halted step.
  const auto calls = recorder_->calls();
  const auto focus = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.kind == "focus"; });
  const auto glass = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.event == "setup-glass"; });
  ASSERT_NE(focus, calls.end());
  EXPECT_EQ(focus->label, "td");
  // Both iterators point into the one copy of the calls taken above, so the earlier iterator is
  // the earlier call.
  EXPECT_LT(focus, glass);
  EXPECT_EQ(tries("open-welcome"), 1);
  EXPECT_EQ(static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.kind == "focus"; })), 1);
}

TEST_F(Watcher, ItEndsWhenTheBannerGoesOrItsQuestionsRunOut) {
  AuthStatusStandIn standin({ok_json(R"({"logged_in":false})")});
  point_control_at(standin);
  spawn_claude_auth_watcher(app_, pacing());
  ASSERT_TRUE(wait_for([&] { return standin.requests() >= 2; }));
  // Lowering the flag is how a banner's end reaches the watcher; it notices by itself and then
  // lowers its own flag.
  claude_drama_active().store(false);
  ASSERT_TRUE(wait_for([&] { return !claude_drama_watcher().load(); }));
  // Read only after the watcher has ended, so the count is final and must be unchanged after the
  // pause.
  const int asked = standin.requests();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(standin.requests(), asked);

  // The control API never answers: the watcher gives up after its last question.
  pauses_.watcher_polls = 4;
  std::uint16_t closed = 0;
  { AuthStatusStandIn gone({ok_json("{}")}); closed = gone.port(); }
  base::PortConfig ports;
  ports.control = closed;
  (void)ports.save();
  spawn_claude_auth_watcher(app_, pacing());
  ASSERT_TRUE(wait_for([&] { return !claude_drama_watcher().load(); }));
  // The first half lowered this flag, so the second spawn raised it again. Running out of
  // questions ends the watcher but leaves the flag up, unlike a sign-in, which lowers it and
  // resumes set-up.
  EXPECT_TRUE(claude_drama_active().load());
  EXPECT_FALSE(logged("late-auth cascade resume"));
  EXPECT_FALSE(logged("[run_all]"));
}

}  // namespace
}  // namespace td::setup
