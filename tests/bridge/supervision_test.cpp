// The keeper, the relay hand-off and the update poll, pass by pass with short waits: the keeper
// against a scripted client, the hand-off and the poll against the stand-in bridge over loopback
// (in this test binary's own network namespace) with the workspace relay's answers scripted.

#include <atomic>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/process_stores.h"
#include "base/slot.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"
#include "private_network.h"
#include "shell/temp_dir.h"
#include "standin_bridge.h"
#include "support/loopback_responder.h"
#include "support/requirement.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "workspace/fake_tools.h"
#include "workspace/services/workspace_relay.h"

namespace td::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using workspace::testing::read_file;
using workspace::testing::ScopedEnv;

// Shorthand for millisecond spans, usable in constant expressions.
constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

// Waits short enough for a test, with one exception: installs are an hour apart, so a second
// install within a test can only come from a changed token. The relay recheck of 400 ms is never
// slept through, since the hand-off tests move a manual clock.
SupervisionTiming short_timing() {
  SupervisionTiming t;
  t.keeper_period = ms(1);
  t.first_install_after = ms(0);
  t.install_spacing = std::chrono::hours(1);
  t.start_backoff_unit = ms(2);
  t.start_backoff_cap = ms(20);
  t.version_confirm_limit = ms(3000);
  t.version_query_pause = ms(50);
  t.relay_recheck = ms(400);
  return t;
}

// A home, an APPDATA and a log of the test's own.
class SupervisionTest : public ::testing::Test {
 protected:
  // The environment points into dir_, which is declared first for that reason. Suspension is state
  // of the whole process and not of a Supervision object, so it is lifted here in case an earlier
  // test left it on.
  SupervisionTest()
      : log_env_("TD_LOG_PATH", (dir_.path() / "td.log").string()),
        appdata_env_("APPDATA", (dir_.path() / "appdata").string()),
        home_env_("HOME", (dir_.path() / "home").string()) {
    fs::create_directories(dir_.path() / "appdata/tessaren-desktop");
    fs::create_directories(dir_.path() / "home");
    resume_supervision();
  }
  std::string log() const { return read_file(dir_.path() / "td.log"); }
  // Counts matches of a text anywhere in the log, also several in one line. Tests compare with
  // exact numbers to show that a message is logged once and not at each pass.
  std::size_t log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The blank and the newline around the token are deliberate padding: the code that reads the
  // session file has to trim them.
  void sign_in(const std::string& token) const {
    std::ofstream(dir_.path() / "appdata/tessaren-desktop/tessaren-session.txt") << " " << token << "\n";
  }

  testing_support::TempDir dir_;
  ScopedEnv log_env_, appdata_env_, home_env_;
};

// ---- the keeper against a scripted client ----

struct ScriptedBridge {
  // The test changes these while client calls may read them on other threads, hence the atomics;
  // the two answers are not atomic and are touched under lock. An install answer holds an error, a
  // version, or success without a version, which stands for nothing being published.
  std::atomic<bool> alive{false};
  std::atomic<bool> running{false};
  std::atomic<bool> installed{false};
  std::atomic<int> installs{0};
  std::atomic<int> starts{0};
  std::mutex lock;
  std::expected<std::optional<std::string>, std::string> install_answer = std::optional<std::string>();
  std::expected<void, std::string> start_answer{};
};

// The keeper's client, answering from the scripted bridge.
std::shared_ptr<const BridgeClient> scripted_client(std::shared_ptr<ScriptedBridge> b) {
  // Each callback holds its own shared pointer, so the script lives as long as any copy of the
  // client does.
  BridgeClient c;
  c.is_alive = [b] { return b->alive.load(); };
  c.process_running = [b] { return b->running.load(); };
  c.installed = [b] { return b->installed.load(); };
  c.install_latest = [b] {
    ++b->installs;
    std::lock_guard lock(b->lock);
    return b->install_answer;
  };
  c.start_hidden = [b] {
    ++b->starts;
    std::lock_guard lock(b->lock);
    return b->start_answer;
  };
  return std::make_shared<const BridgeClient>(std::move(c));
}

// Its back-off waits pass at once on the skipping test clock, each moving it on by its length.
class Keeper : public SupervisionTest {
 protected:
  // Runs the passes one after another on the same state_, which carries the count of silent checks
  // and of starts from pass to pass. The keeper acts on the third silent check in a row, so the
  // tests below think in rounds of three.
  void passes(int n) {
    for (int i = 0; i < n; ++i) test::run_on_tasks(supervision_.keeper_pass(state_));
  }

  // The order matters: supervision_ takes the client built from bridge_ and the clock, and state_
  // comes from supervision_.
  std::shared_ptr<ScriptedBridge> bridge_ = std::make_shared<ScriptedBridge>();
  test::TestClock clock_;
  Supervision supervision_{{.clock = clock_, .client = [c = scripted_client(bridge_)] { return c; }}, short_timing()};
  KeeperState state_ = supervision_.keeper_start_state();
};

// Five answered checks bump the change counter once, for the flip to alive, and the fall to silent
// bumps it once more. The start comes only at the third silent check.
TEST_F(Keeper, AnAnsweringBridgeIsLeftAloneAndEachFlipBumpsTheChanges) {
  bridge_->alive = true;
  const auto before = base::welcome_changes::current();
  passes(5);
  EXPECT_EQ(base::welcome_changes::current(), before + 1);
  EXPECT_EQ(bridge_->installs + bridge_->starts, 0);
  bridge_->alive = false;
  bridge_->installed = true;
  passes(2);
  EXPECT_EQ(base::welcome_changes::current(), before + 2);
  EXPECT_EQ(bridge_->starts, 0);  // two silent checks: nothing yet
  passes(1);
  EXPECT_EQ(bridge_->starts, 1);
  EXPECT_EQ(log_count("[vd-supervisor] Linux: Velk Bridge was not running; started it hidden through run.sh"), 1u);
}

// Nine silent checks would be three rounds of action, yet a process that is running, even if it
// does not answer, blocks both install and start.
TEST_F(Keeper, ARunningProcessIsWaitedForNeverDoubled) {
  bridge_->running = true;
  passes(9);
  EXPECT_EQ(bridge_->installs + bridge_->starts, 0);
}

// Follows one keeper through a failed install, an install with nothing published and a successful
// one. The spacing of an hour never runs out here, so each further try is caused by the new token
// written just before it.
TEST_F(Keeper, InstallsOncePerSpacingAndTokenThenStarts) {
  {
    std::lock_guard lock(bridge_->lock);
    bridge_->install_answer = std::unexpected(std::string("no vb manifest could be read"));
  }
  passes(3);
  EXPECT_EQ(bridge_->installs, 1);
  EXPECT_EQ(log_count("[vd-supervisor] Linux: Velk Bridge install failed: no vb manifest could be read (retrying in 30 "
                      "minutes)"),
            1u);
  // Two more rounds of three silent checks, neither of which may install.
  passes(6);
  EXPECT_EQ(bridge_->installs, 1);  // same token, within the spacing
  sign_in("tok-T1");
  passes(3);
  EXPECT_EQ(bridge_->installs, 2);  // a sign-in tries again at once
  {
    std::lock_guard lock(bridge_->lock);
    bridge_->install_answer = std::optional<std::string>();
  }
  sign_in("tok-T2");
  passes(3);
  EXPECT_EQ(log_count("[vd-supervisor] Linux: no Velk Bridge for Linux is published for this login yet; checking again "
                      "in 30 minutes"),
            1u);
  {
    std::lock_guard lock(bridge_->lock);
    bridge_->install_answer = std::optional<std::string>("1.4.2");
  }
  sign_in("tok-T3");
  passes(3);
  EXPECT_EQ(log_count("[vd-supervisor] Linux: installed Velk Bridge 1.4.2"), 1u);
  // The installed flag of the script is still false, so this start follows from the install's own
  // success, within the same third pass.
  EXPECT_EQ(bridge_->starts, 1);
  // Tokens with a dash: no random folder name in a logged path can hold one.
  EXPECT_FALSE(log().find("tok-T1") != std::string::npos || log().find("tok-T3") != std::string::npos);
}

// Twelve silent checks make four rounds, each with one failing start. A failed start counts like
// one that brought nothing up, so the back-off grows either way.
TEST_F(Keeper, StartsThatDoNotBringTheBridgeUpBackOff) {
  bridge_->installed = true;
  {
    std::lock_guard lock(bridge_->lock);
    bridge_->start_answer = std::unexpected(std::string("Permission denied"));
  }
  passes(3 * 4);
  EXPECT_EQ(bridge_->starts, 4);
  EXPECT_EQ(log_count("[vd-supervisor] Linux: could not start Velk Bridge: Permission denied"), 4u);
  // The 2 ms wait of the short timing shows as 0s because the message gives whole seconds.
  EXPECT_EQ(log_count("[vd-supervisor] Linux: Velk Bridge has not come up after 2 starts: waiting 0s before the next"), 1u);
  EXPECT_EQ(log_count("has not come up after 3 starts"), 1u);
  // The first two counts wait for nothing. From two starts on the unit of 2 ms doubles: 2, 4, 8,
  // 16, then 32, which the cap cuts to 20. The row with 40 starts checks that a long run of
  // doublings still ends at the cap.
  const SupervisionTiming t = short_timing();
  const struct {
    std::uint32_t starts;
    int wait;
  } table[] = {{0, 0}, {1, 0}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 20}, {40, 20}};
  for (const auto& row : table) EXPECT_EQ(start_backoff(row.starts, t), ms(row.wait)) << row.starts;
  SupervisionTiming production;
  // With the default timing the cap is reached one step later: 480 s at six starts, and twice
  // that, 960 s, is cut to 600 s at seven.
  EXPECT_EQ(start_backoff(6, production), std::chrono::seconds(480));
  EXPECT_EQ(start_backoff(7, production), std::chrono::seconds(600));

  // An answer after a back-off sleep skips the start, and the next regular check resets the count.
  bridge_->alive = true;
  // One answered check is enough to clear the count, so a later outage begins again without a
  // wait.
  passes(1);
  EXPECT_EQ(state_.starts, 0u);
}

// The bridge is silent and not installed, so six passes would normally lead to an install. While
// suspended the keeper does not even bump the change counter. Suspension is measured on the clock
// passed in, so the test hands over the same clock the keeper uses.
TEST_F(Keeper, ASuspensionLeavesTheBridgeAlone) {
  suspend_supervision(60, clock_);
  EXPECT_TRUE(supervision_suspended(clock_));
  const auto before = base::welcome_changes::current();
  passes(6);
  EXPECT_EQ(base::welcome_changes::current(), before);
  EXPECT_EQ(bridge_->installs + bridge_->starts, 0);
  resume_supervision();
  EXPECT_FALSE(supervision_suspended(clock_));
}

// Goes through the ways to have no token: no APPDATA, no file, and bytes that are not valid UTF-8.
// All give an empty string and no error. The second ScopedEnv is undone before the first, as
// locals are destroyed in reverse order.
TEST(SupervisionToken, TheTrimmedSessionFileOrEmpty) {
  testing_support::TempDir dir;
  ScopedEnv unset("APPDATA", std::nullopt);
  EXPECT_EQ(read_td_session_token(), "");
  ScopedEnv appdata("APPDATA", dir.path().string());
  EXPECT_EQ(read_td_session_token(), "");
  fs::create_directories(dir.path() / "tessaren-desktop");
  // The two leading bytes are a no-break space in UTF-8, so trimming has to know more than ASCII
  // blanks.
  std::ofstream(dir.path() / "tessaren-desktop/tessaren-session.txt") << "\xc2\xa0 tok \n";
  EXPECT_EQ(read_td_session_token(), "tok");
  std::ofstream(dir.path() / "tessaren-desktop/tessaren-session.txt") << "tok\xff";  // not text
  EXPECT_EQ(read_td_session_token(), "");
  // Checks the unit: the present time in seconds would be about a thousand times smaller than this
  // bound.
  EXPECT_GT(now_ms(base::system_clock()), 1'700'000'000'000);
}

// ---- the relay hand-off and the update poll against the stand-in bridge ----

struct ScriptedRelay {
  // The relay's websocket port as its ports file gives it, and whether its health probe succeeds.
  // Both are atomic because the relay's callback reads them while the test changes them.
  std::atomic<int> ws{8765};
  std::atomic<bool> answers{true};
};

class WithStandIn : public SupervisionTest {
 protected:
  WithStandIn() { ::unsetenv("USERPROFILE"); }
  void SetUp() override {
    if (!testing::private_network()) TD_REQUIREMENT_MISSING() << "needs root for a network namespace of its own";
  }
  // Declared before workspace_relay_, whose callback captures it; handoff_ in turn takes
  // workspace_relay_. Keep this order.
  std::shared_ptr<ScriptedRelay> relay_ = std::make_shared<ScriptedRelay>();
  // The workspace's relay whose probes the script answers: its health and its ports file.
  workspace::WorkspaceRelay workspace_relay_{{.exec = {.as_velk =
                                                           [r = relay_](const std::string& command)
                                                           -> std::expected<std::string, std::string> {
                                                         // Two kinds of command are told apart by their text:
                                                         // one that mentions /health gets a status code,
                                                         // where 000 stands for no answer, and any other gets
                                                         // the ports file.
                                                         if (command.find("/health") != std::string::npos) {
                                                           return std::string(r->answers ? "200" : "000");
                                                         }
                                                         // Doubled braces are literal ones for fmt, so with
                                                         // the default port this gives
                                                         // {"ws":8765,"http":8766}.
                                                         return fmt::format(R"({{"ws":{},"http":8766}})", r->ws.load());
                                                       },
                                                       .as_root = [](const std::string&)
                                                           -> std::expected<std::string, std::string> { return ""; }},
                                              .clock = base::system_clock()}};
  // The hand-off's recheck is its only span, and the test moves this clock past it.
  test::TestClock handoff_clock_{test::TestClock::Mode::manual};
  Supervision handoff_{{.clock = handoff_clock_, .relay = workspace_relay_}, short_timing()};
};

std::vector<json> entered(const testing::StandInBridge& bridge) {
  std::vector<json> out;
  for (const auto& r : bridge.requests()) {
    if (r.value("path", "") == "/embedded/enter") out.push_back(r["body"]);
  }
  return out;
}

// A reply refuses when ok is the boolean false or when an error key is present, even with null
// beside a true ok. The string "false" is not the boolean, and an empty object says nothing
// against the hand-off, so neither refuses.
TEST(HandoffReplies, WhichRepliesRefuse) {
  const struct {
    json reply;
    bool refused;
  } cases[] = {
      {json{{"ok", false}}, true},       {json{{"ok", true}, {"error", nullptr}}, true},
      {json{{"ok", true}}, false},       {json{{"error", "x"}}, true},
      {json::object(), false},           {json{{"ok", "false"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_refused(c.reply), c.refused) << c.reply.dump();
}

// One HandoffState goes through all passes and remembers what was handed over last. The test
// changes one thing at a time, token, relay port, then instance, and checks after each whether
// exactly one more hand-off arrived.
TEST_F(WithStandIn, TheHandOffFollowsInstanceTokenAndRelayPort) {
  HandoffState state;
  auto pass = [&] { test::run_on_tasks(handoff_.relay_handoff_pass(state)); };
  // Two passes without a bridge, but the waiting message is logged once.
  pass();
  pass();
  EXPECT_EQ(log_count("[vd-relay] Linux: no Velk Bridge answering yet; will hand it the workspace relay when it starts"),
            1u);

  std::optional<testing::StandInBridge> bridge;
  bridge.emplace(testing::StandInBridge::Options{.port = 24680, .instance = "i1"});
  ASSERT_TRUE(bridge->listening());
  pass();
  ASSERT_EQ(entered(*bridge).size(), 1u);
  EXPECT_EQ(entered(*bridge)[0]["relay_url"], "ws://127.0.0.1:8765");
  EXPECT_EQ(entered(*bridge)[0]["relay_name"], "tessaren");
  EXPECT_EQ(entered(*bridge)[0]["session_token"], "");
  EXPECT_EQ(log_count("[vd-relay] Linux: handed vb i1 the workspace relay ws://127.0.0.1:8765 as 'tessaren' (token "
                      "absent)"),
            1u);
  pass();
  EXPECT_EQ(entered(*bridge).size(), 1u);  // nothing changed

  sign_in("SECRET-T");
  // A changed token is handed over at the next pass, although the clock has not moved.
  pass();
  ASSERT_EQ(entered(*bridge).size(), 2u);
  EXPECT_EQ(entered(*bridge)[1]["session_token"], "SECRET-T");
  EXPECT_EQ(log_count("(token present)"), 1u);
  // The log may say that a token is present but never show it.
  EXPECT_EQ(log().find("SECRET-T"), std::string::npos);

  // A new relay port alone waits for the recheck; the same relay after it sends nothing.
  relay_->ws = 8777;
  pass();
  EXPECT_EQ(entered(*bridge).size(), 2u);
  // Stops 1 ms short of the recheck: 399 of 400 ms have passed since the last hand-off, so the old
  // port still counts. The next step of 1 ms completes the span.
  handoff_clock_.advance(short_timing().relay_recheck - ms(1));
  pass();
  EXPECT_EQ(entered(*bridge).size(), 2u);  // not yet
  handoff_clock_.advance(ms(1));
  pass();
  ASSERT_EQ(entered(*bridge).size(), 3u);
  EXPECT_EQ(entered(*bridge)[2]["relay_url"], "ws://127.0.0.1:8777");
  handoff_clock_.advance(short_timing().relay_recheck);
  pass();
  EXPECT_EQ(entered(*bridge).size(), 3u);

  // A restarted bridge is a new instance: handed over at the next pass.
  bridge.reset();
  bridge.emplace(testing::StandInBridge::Options{.port = 24680, .instance = "i2"});
  ASSERT_TRUE(bridge->listening());
  pass();
  EXPECT_EQ(entered(*bridge).size(), 1u);
  EXPECT_EQ(log_count("[vd-relay] Linux: handed vb i2"), 1u);
}

// Covers the two ways a hand-off does not succeed. A listener of another user gets no request at
// all, not even a health probe, and so never sees the token. A bridge that refuses leaves
// last_handed unset, which is what makes a later pass try again.
TEST_F(WithStandIn, ARefusingBridgeIsRetriedAndAnotherUsersIsNeverHandedTheToken) {
  sign_in("SECRET-T");
  {
    testing::StandInBridge others({.port = 24680, .user = "nobody", .instance = "o1"});
    ASSERT_TRUE(others.listening());
    HandoffState state;
    test::run_on_tasks(handoff_.relay_handoff_pass(state));
    EXPECT_TRUE(others.requests().empty());
    EXPECT_FALSE(state.last_handed);
  }
  // The reply says ok but carries an error key, which counts as a refusal. The log line below
  // shows the keys the other way round because the JSON library keeps object keys sorted.
  testing::StandInBridge refusing({.port = 24681, .instance = "r1", .enter_answer = R"({"ok":true,"error":null})"});
  ASSERT_TRUE(refusing.listening());
  HandoffState state;
  test::run_on_tasks(handoff_.relay_handoff_pass(state));
  EXPECT_FALSE(state.last_handed);
  EXPECT_EQ(log_count(R"([vd-relay] Linux: embedded/enter REFUSED by vb r1 (relay ws://127.0.0.1:8765): {"error":null,"ok":true})"),
            1u)
      << log();
  relay_->answers = false;
  // Moves past the recheck so that this pass asks the relay anew and meets the failing health
  // probe instead of relying on what it learned before.
  handoff_clock_.advance(short_timing().relay_recheck);
  test::run_on_tasks(handoff_.relay_handoff_pass(state));
  EXPECT_EQ(log_count("REFUSED"), 1u);  // no relay: nothing sent, nothing logged
}

// Calls the same Supervision twice, before and after the setting is written, so the setting has to
// be looked up at each call and not when the object is made.
TEST_F(WithStandIn, TheWindowIsShownAtLaunchOnlyWhenTheSettingAsks) {
  testing::StandInBridge bridge({.port = 24680});
  ASSERT_TRUE(bridge.listening());
  SupervisionTiming quick = short_timing();
  // Five tries 10 ms apart take about 50 ms, well inside the 200 ms slept below.
  quick.show_pause = ms(10);
  quick.show_tries = 5;
  const Supervision supervision({.clock = base::system_clock()}, quick);
  supervision.show_window_on_launch(nullptr);
  // That nothing was sent can only be checked after waiting, so this is a plain sleep and not a
  // poll.
  std::this_thread::sleep_for(ms(200));
  EXPECT_THAT(bridge.verbs(), ::testing::Not(::testing::Contains("window_show")));
  std::ofstream(dir_.path() / "appdata/tessaren-desktop/setup-flags.json") << R"({"vd_show_window_on_launch":true})";
  supervision.show_window_on_launch(nullptr);
  EXPECT_TRUE(testing::eventually([&] {
    const auto verbs = bridge.verbs();
    return std::find(verbs.begin(), verbs.end(), "window_show") != verbs.end();
  }));
  EXPECT_EQ(log_count("[vb] Show-window-on-launch is ON (Settings) — showing the vb window"), 1u);
}

// Adds a small HTTP responder in place of the control port, so that the notices meant for the
// person end up in toast_bodies_.
class UpdatePoll : public WithStandIn {
 protected:
  UpdatePoll()
      : toasts_([this](const std::string& request) -> std::optional<std::string> {
          // The responder may call this on a thread of its own, hence the lock, which toasts()
          // takes as well.
          std::lock_guard lock(toast_lock_);
          // The body starts four characters after the position found, past the blank line that
          // ends the headers.
          toast_bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
        }) {
    // Points the process at the responder's port; without this the notices would go to the default
    // control port.
    base::PortConfig ports;
    ports.control = toasts_.port();
    base::set_runtime_ports(ports);
  }
  void mode(const std::string& config) const {
    fs::create_directories(dir_.path() / "home/.velk");
    std::ofstream(dir_.path() / "home/.velk/config.json") << config;
  }
  std::vector<std::string> toasts() {
    std::lock_guard lock(toast_lock_);
    return toast_bodies_;
  }
  std::size_t applies(const testing::StandInBridge& bridge) const {
    std::size_t n = 0;
    for (const auto& r : bridge.requests()) n += r.value("path", "") == "/update/apply";
    return n;
  }

  // The lock and the list come before toasts_, whose callback uses them: they exist before it can
  // be called and are destroyed after it.
  std::mutex toast_lock_;
  std::vector<std::string> toast_bodies_;
  test::LoopbackResponder toasts_;
  // Real time: the stand-in takes its new version a moment after it accepts an update.
  const Supervision poll_{{.clock = base::system_clock(), .relay = workspace_relay_}, short_timing()};
  // The stand-in's restart as its new version is a new process; on a busy computer it has taken
  // longer than the 3 s the unconfirmed case waits out. The wait ends when the version shows.
  static SupervisionTiming patient_timing() {
    SupervisionTiming t = short_timing();
    t.version_confirm_limit = std::chrono::seconds(60);
    return t;
  }
  const Supervision patient_poll_{{.clock = base::system_clock(), .relay = workspace_relay_}, patient_timing()};
};

// Applying needs update_ready to be true and busy to be present and false; a missing busy counts
// as busy. The update mode can only hold back an update that is not forced. The mode is read
// without regard to case or outer blanks, and a config file that cannot be parsed counts as
// automatic.
TEST_F(UpdatePoll, AppliesAStagedUpdateWhenIdleAndHandsTheNewInstanceTheRelay) {
  const struct {
    std::string status;
    std::string config;
    bool applied;
  } cases[] = {
      {R"({"update_ready":true,"available_version":"2.0.0","current_version":"1.4.2"})", "", false},  // busy absent
      {R"({"update_ready":true,"busy":true,"available_version":"2.0.0"})", "", false},
      {R"({"update_ready":false,"busy":false,"available_version":"2.0.0"})", "", false},
      {R"({"update_ready":true,"busy":false,"forced":true,"available_version":"2.0.0"})", R"({"update_mode":"ask"})",
       true},
      {R"({"update_ready":true,"busy":false,"available_version":"2.0.0"})", R"({"update_mode":" AUTO "})", true},
      {R"({"update_ready":true,"busy":false,"available_version":"2.0.0"})", "not json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.config);
    mode(c.config);
    testing::StandInBridge bridge(
        {.port = 24680, .version = "1.4.2", .instance = "u1", .update_status = c.status, .apply_to = "2.0.0"});
    ASSERT_TRUE(bridge.listening());
    // Runs the whole cycle, including the wait for the new version, before the checks below.
    test::run_on_tasks(patient_poll_.update_poll_cycle());
    EXPECT_EQ(applies(bridge), c.applied ? 1u : 0u);
    // Whether or not the update was applied, the cycle must not leave the keeper suspended.
    EXPECT_FALSE(supervision_suspended(base::system_clock()));
    if (c.applied) {
      // At least one and not exactly one, because the log is shared by all rows and three of them
      // apply.
      EXPECT_GE(log_count("[vd-supervisor] VB updated to 2.0.0 + re-adopted into embedded mode"), 1u) << log();
      EXPECT_TRUE(toasts().empty());
      EXPECT_EQ(version(), std::optional<std::string>("2.0.0"));
    }
    (void)bridge::shutdown();
    ASSERT_TRUE(bridge.exited(std::chrono::seconds(10)));
  }
}

TEST_F(UpdatePoll, AskFirstTellsThePersonOncePerVersion) {
  mode(R"({"update_mode":"ask"})");
  {
    testing::StandInBridge bridge(
        {.port = 24680, .update_status = R"({"update_ready":true,"busy":false,"available_version":"2.0.0","current_version":"1.4.2"})"});
    ASSERT_TRUE(bridge.listening());
    for (int i = 0; i < 3; ++i) test::run_on_tasks(poll_.update_poll_cycle());
    EXPECT_EQ(applies(bridge), 0u);
    (void)bridge::shutdown();
    ASSERT_TRUE(bridge.exited(std::chrono::seconds(10)));
  }
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_EQ(toasts()[0],
            R"({"duration":12000,"message":"Velk Bridge 2.0.0 is ready to install. Your Velk Bridge setting says to ask first, so it waits: install it from Velk Bridge when it suits you.","type":"info"})");
  EXPECT_EQ(log_count("[vd-supervisor] VB update staged (1.4.2 -> 2.0.0), but vb's update setting is \"Ask me first\": "
                      "not applying, telling the person"),
            1u);
  testing::StandInBridge newer(
      {.port = 24680, .update_status = R"({"update_ready":true,"busy":false,"available_version":"2.1.0"})"});
  ASSERT_TRUE(newer.listening());
  test::run_on_tasks(poll_.update_poll_cycle());
  EXPECT_EQ(toasts().size(), 2u);
}

TEST_F(UpdatePoll, AnUpdateThatIsNotConfirmedResumesSupervision) {
  testing::StandInBridge bridge(
      {.port = 24680, .version = "1.4.2", .update_status = R"({"update_ready":true,"busy":false,"available_version":"2.0.0"})"});
  ASSERT_TRUE(bridge.listening());
  test::run_on_tasks(poll_.update_poll_cycle());
  EXPECT_EQ(applies(bridge), 1u);
  EXPECT_EQ(log_count("[vd-supervisor] VB did not confirm 2.0.0 within 3s, resuming supervision (will respawn if down)"),
            1u)
      << log();
  EXPECT_FALSE(supervision_suspended(base::system_clock()));
}

}  // namespace
}  // namespace td::bridge
