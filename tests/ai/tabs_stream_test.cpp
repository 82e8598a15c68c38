// The tab stream task against a loopback stand-in of the extension's event stream: a first
// connection and its census lines, reattach and reload told apart by the host's start identifier,
// a missing stream, the back-off, silent streams, the reconnect request and the receive bound.

#include "ai/mirror/tabs_stream.h"

#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/fake_tabs_extension.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "ai/mirror/codex_parked_heal.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/mirror_tabs.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/tab_keep.h"
#include "ai/mirror/webview_follow.h"
#include "quiet_census.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "ai/wake_recorder.h"
#include "base/clock.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using workspace::testing::eventually;

class TabsStreamTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
    td::test::fresh_thread_cache();
    test::WakeRecorder::installed().clear();
    TabsStream::Options t;
    t.editor_poll = 20ms;
    t.head_limit = 3s;
    t.client_pause = 20ms;
    t.parked = 10ms;
    t.backoff_unit = 1ms;
    t.read_wait = 50ms;
    timing_ = t;
  }
  void TearDown() override {
    stop_task();
    // The jobs each connection started end with the test, not minutes into the next one's.
    EXPECT_TRUE(base::wait_for_spawned_tasks(20s));
    ExtensionClientTest::TearDown();
  }

  // The stream's pauses are real (short) ones; the pauses between attempts are recorded.
  void apply_timing() {
    stream_.emplace(TabsStream::Boundaries{.clock = base::system_clock(),
                                           .page_jobs = page_jobs_,
                                           .kimi_restore = kimi_restore_,
                                           .follow = follow_,
                                           .intake = intake_.intake(),
                                           .switches = switches_,
                                           .tab_actions = std::make_shared<TabActions>(),
                                           .extension = process_extension_client(),
                                           .on_pause =
                                               [this](std::string_view why, unsigned secs) {
                                                 std::lock_guard lock(pauses_mutex_);
                                                 pauses_.emplace_back(why, secs);
                                               }},
                    timing_);
  }
  void start_task() {
    if (!stream_) apply_timing();
    stop_ = std::make_shared<std::atomic<bool>>(false);
    task_ = boost::asio::co_spawn(base::task_executor(), stream_->run(stop_), boost::asio::use_future);
  }
  void stop_task() {
    if (!stop_) return;
    stop_->store(true);
    ASSERT_EQ(task_.wait_for(20s), std::future_status::ready);
    stop_.reset();
  }

  std::string log() const { return testing_support::read_text(env_.log_path()); }
  std::size_t log_count(const std::string& needle) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& needle, std::size_t times = 1) const {
    return eventually([&] { return log_count(needle) >= times; }, 20s);
  }
  std::vector<std::pair<std::string, unsigned>> pauses() {
    std::lock_guard lock(pauses_mutex_);
    return pauses_;
  }
  test::WakeRecorder& wake() { return test::WakeRecorder::installed(); }
  // The notes of this task (tab keep and the jobs it starts write their own).
  test::WakeRecorder::Entries notes() {
    test::WakeRecorder::Entries out;
    for (const auto& note : wake().notes()) {
      if (note.first == "boot" || note.first == "codex") out.push_back(note);
    }
    return out;
  }

  std::filesystem::path relay_dir(int n) const { return env_.root() / ("relay-" + std::to_string(n)); }

  // The jobs a connection starts beside the stream (the editor page's storage request and Explorer
  // guard, the Kimi restore) wait minutes on a clock that here only their own waits move.
  td::test::TestClock jobs_clock_;
  PageJobs page_jobs_{{.clock = jobs_clock_, .extension = process_extension_client()}};
  KimiRestore kimi_restore_{{.clock = jobs_clock_, .frames = test::installed_frame_bus(), .extension = process_extension_client(), .census = td::test::slot_census_run()}};
  WebviewFollow follow_{{.clock = jobs_clock_, .cache = td::ai::process_thread_cache()}};
  // The census the snapshots start is not this test's subject.
  testing::QuietIntakeCensus intake_;

  TabsStream::Options timing_;
  // The stream's switches, as a new process has them (Codex tab warm-up off).
  RecoverySwitches switches_;
  std::optional<TabsStream> stream_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::future<void> task_;
  std::mutex pauses_mutex_;
  std::vector<std::pair<std::string, unsigned>> pauses_;
};

// The fake tab stream listens in this process behind a relay inside the tests' machine, whose
// listener on `port` is what the client sees.
class RelayedTabsExtension : public test::FakeTabsExtension {
 public:
  RelayedTabsExtension(const std::filesystem::path& dir, std::uint16_t port, std::string started_at = "host-1")
      : FakeTabsExtension(workspace::testing::free_port(), std::move(started_at)),
        relay_(dir, port, FakeTabsExtension::port()),
        port_(port) {}
  std::uint16_t port() const { return port_; }

 private:
  workspace::testing::MachineRelay relay_;
  std::uint16_t port_;
};

json tab(std::string kind, std::string label) {
  return {{"kind", std::move(kind)}, {"label", std::move(label)}, {"groupIndex", 0}, {"tabIndex", 0}};
}

TEST_F(TabsStreamTest, FirstConnectionFeedsEveryCensusToTheLogTheStoreAndTheRing) {
  RelayedTabsExtension ext(relay_dir(1), settings_.candidates[0]);
  ai_threads_activate();
  start_task();
  const std::string connected =
      fmt::format("[ai-tabs] mirror connected to velk-vscode /tabs/events on port {}", ext.port());
  ASSERT_TRUE(wait_log(connected)) << log();
  EXPECT_TRUE(ai_tabs_mirror_connected());

  ext.census("r1", json::array({tab("claude", "A"), tab("file", "main.cpp")}));
  ASSERT_TRUE(wait_log("[tabs] 1 AI tab(s) open (r1): claude: A\n")) << log();
  ext.census("r2", json::array({tab("claude", "A"), tab("codex", "B")}));
  ASSERT_TRUE(wait_log("[tabs] opened (r2): codex: B\n")) << log();
  // The line is logged before the store and the ring take the census.
  EXPECT_TRUE(eventually(
      [] {
        return ai_tabs_mirror()->tabs == json::array({tab("claude", "A"), tab("codex", "B")}) &&
               ai_threads_dom_events(td::ai::process_thread_cache()).size() == 1;
      },
      20s));
  EXPECT_EQ(ai_tabs_mirror_frames(), 2u);
  EXPECT_EQ(ai_tabs_mirror_claude_count(), 1u);
  EXPECT_EQ(ai_tabs_mirror()->tabs, json::array({tab("claude", "A"), tab("codex", "B")}));
  const auto ring = ai_threads_dom_events(td::ai::process_thread_cache());
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0]["event"], "tab_opened");
  EXPECT_EQ(ring[0]["label"], "codex: B");
  EXPECT_EQ(ring[0]["via"], "velk-vscode tab mirror");

  // An event split across reads, with a character cut in two, a comment and malformed events
  // that are dropped while the stream goes on.
  ext.push(": keep-alive\n\nevent: census\ndata: {oops\n\ndata: {}\n\n");
  ext.push("event: claude-session\ndata: {\"sessionId\": \"s-1\", \"cwd\": \"/home/velk/project\", \"source\": 5}\n\n");
  ext.push("event: census\ndata: {\"reason\": \"r3\", \"tabs\": [{\"kind\": \"kimi\", \"label\": \"\xE2\x82");
  ext.push("\xAC\"}]}\n\n");
  ASSERT_TRUE(wait_log("[tabs] opened (r3): kimi: \xE2\x82\xAC\n")) << log();
  EXPECT_TRUE(eventually([] { return ai_tabs_mirror_frames() == 3u; }, 20s));
  const auto sessions = ai_claude_sessions_list(5);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["session_id"], "s-1");
  EXPECT_EQ(sessions[0]["via"], "velk-vscode");
  EXPECT_EQ(sessions[0]["cwd"], "/home/velk/project");

  ext.push("event: codex-warm\ndata: {\"phase\": \"done\", \"count\": 2, \"ms\": 4000}\n\n");
  const auto boot =
      std::pair<std::string, std::string>{"boot", fmt::format("attached to velk-vscode on port {}", ext.port())};
  const auto warm_off = std::pair<std::string, std::string>{
      "codex",
      "Codex tab warm-up off in Settings > Codex: watching Codex's log, and any background tab it times out on gets "
      "reopened in place"};
  ASSERT_TRUE(eventually([&] { return notes().size() >= 3; })) << notes().size();
  EXPECT_EQ(notes()[0], boot);
  EXPECT_EQ(notes()[1], warm_off);
  EXPECT_TRUE(notes()[2].second.starts_with("velk-vscode warmed 2 background Codex tab(s) in 4 s"));
  EXPECT_TRUE(switches_.codex_parked_heal_running.load());
  EXPECT_EQ(switches_.codex_heal_owns_until_ms.load(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(wake().events().empty());
}

TEST_F(TabsStreamTest, TheHostsStartIdentifierTellsAReloadFromAReattach) {
  RelayedTabsExtension ext(relay_dir(2), settings_.candidates[0], "host-1");
  start_task();
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode")) << log();
  ASSERT_TRUE(eventually([&] { return notes().size() == 2; }));

  // Same host: reattached, no Codex note, no reload.
  ext.end_streams();
  ASSERT_TRUE(wait_log("[ai-tabs] mirror stream ended; reconnecting in 3s")) << log();
  ASSERT_TRUE(wait_log("[ai-tabs] mirror stream reattached to the same extension host (no restart)")) << log();
  EXPECT_EQ(notes().size(), 2u);
  EXPECT_TRUE(wake().events().empty());

  // A new host: the reload event and the Codex decision again.
  ext.set_started_at("host-2");
  ext.end_streams();
  const auto reload = std::pair<std::string, std::string>{
      "reload", fmt::format("editor reloaded: the velk-vscode extension host restarted (attached again on port {})",
                            ext.port())};
  ASSERT_TRUE(eventually([&] { return wake().events().size() == 1; })) << log();
  EXPECT_EQ(wake().events()[0], reload);
  EXPECT_TRUE(recent_recovery_event(switches_, base::system_clock(), 60));
  ASSERT_TRUE(eventually([&] { return notes().size() == 3; }));

  // /health without an identifier: unchanged; the next one reading host-2 again is a reload.
  ext.set_started_at("");
  ext.end_streams();
  ASSERT_TRUE(wait_log("(no restart)", 2)) << log();
  ext.set_started_at("host-2");
  ext.end_streams();
  ASSERT_TRUE(eventually([&] { return wake().events().size() == 2; })) << log();
  EXPECT_EQ(log_count("mirror connected to velk-vscode"), 5u);
}

TEST_F(TabsStreamTest, TheCodexDecisionFollowsTheSwitchesWhenTheHostChanged) {
  RelayedTabsExtension ext(relay_dir(3), settings_.candidates[0], "host-0");
  start_task();
  ASSERT_TRUE(eventually([&] { return notes().size() == 2; })) << log();  // boot, then the warm-up-off note
  struct Row {
    std::function<void()> set;
    std::string note;  // empty: a warm-up request instead of a note
  };
  const Row rows[] = {
      {[this] { switches_.codex_panel_stalled = true; },
       "Codex tab warm-up skipped: a Codex panel did not start this run, and revealing its tabs can freeze the "
       "editor"},
      {[this] { switches_.codex_panel_stalled = false, switches_.enabled = false; }, "recovery is off: Codex left alone"},
      {[this] { switches_.enabled = true, switches_.codex_care = false; },
       "Codex left alone: Settings > Codex > Let Tessaren look after Codex is off"},
      {[this] { switches_.codex_care = true, switches_.codex_warmup = true; }, ""},
      // A warm-up was asked for a moment ago.
      {[] {}, "Codex tab warm-up skipped: one ran less than two minutes ago"},
  };
  int host = 1;
  for (const auto& row : rows) {
    row.set();
    const std::size_t before = notes().size();
    ext.set_started_at(fmt::format("host-{}", host++));
    ext.end_streams();
    if (row.note.empty()) {
      ASSERT_TRUE(wait_log("[ai-tabs] codex warm-up asked after the host restart")) << log();
      EXPECT_EQ(notes().size(), before);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return notes().size() == before + 1; })) << log();
    EXPECT_EQ(notes().back(), (std::pair<std::string, std::string>{"codex", row.note}));
  }
}

TEST_F(TabsStreamTest, AHostOnAnotherPortIsNoticedAtTheNextSilentPeriod) {
  settings_.answered_ttl = 50ms;
  apply();
  RelayedTabsExtension first(relay_dir(4), settings_.candidates[0], "2026-01-01T00:00:00Z");
  start_task();
  ASSERT_TRUE(wait_log(fmt::format("mirror connected to velk-vscode /tabs/events on port {}", first.port()))) << log();
  // A newer host answers beside it: discovery takes the newest.
  RelayedTabsExtension second(relay_dir(5), settings_.candidates[1], "2026-01-02T00:00:00Z");
  ASSERT_TRUE(wait_log(fmt::format(
      "[ai-tabs] mirror: the live extension host is on port {} now (this stream is from port {}); reconnecting",
      second.port(), first.port())))
      << log();
  ASSERT_TRUE(wait_log(fmt::format("mirror connected to velk-vscode /tabs/events on port {}", second.port()))) << log();
}

TEST_F(TabsStreamTest, AMissingStreamIsLoggedOnceAndFailuresBackOff) {
  RelayedTabsExtension ext(relay_dir(6), settings_.candidates[0]);
  ext.set_stream_status(404);
  start_task();
  ASSERT_TRUE(eventually([&] { return ext.stream_requests() >= 3; })) << log();
  ext.set_stream_status(500);
  const std::vector<std::pair<std::string, unsigned>> backoffs = {
      {"backoff", 3}, {"backoff", 6}, {"backoff", 12}, {"backoff", 24}, {"backoff", 30}, {"backoff", 30}};
  auto failures = [&] {
    std::vector<std::pair<std::string, unsigned>> out;
    for (const auto& p : pauses()) {
      if (p.first == "backoff") out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return failures().size() >= 6; })) << log();
  const auto seen = failures();
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 6), backoffs);
  EXPECT_EQ(log_count("[ai-tabs] velk-vscode has no /tabs/events (needs 1.1.21+); the census stays CDP-driven until "
                      "the extension updates"),
            1u);
  // The parked retries left the back-off alone: the first failure after them waited 3.
  EXPECT_EQ(pauses().front(), (std::pair<std::string, unsigned>{"parked", 0}));
  EXPECT_EQ(log_count("mirror connected"), 0u);

  // A success puts the back-off back at 3.
  ext.set_stream_status(200);
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode")) << log();
  ext.end_streams();
  ASSERT_TRUE(wait_log("[ai-tabs] mirror stream ended; reconnecting in 3s")) << log();
}

TEST_F(TabsStreamTest, SilenceAReconnectRequestAndAnOverlongEventEndTheStream) {
  timing_.buffer_limit = 64;
  apply_timing();
  RelayedTabsExtension ext(relay_dir(7), settings_.candidates[0]);
  start_task();
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode", 1)) << log();
  // Twelve silent periods of 50 ms end the stream by themselves.
  ASSERT_TRUE(wait_log("[ai-tabs] mirror stream ended; reconnecting in 3s", 1)) << log();
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode", 2)) << log();

  // A stream whose silence does not end it: its connections stay until something else ends them.
  stop_task();
  const std::size_t connections = log_count("mirror connected to velk-vscode");
  timing_.silent_periods = 100'000;
  apply_timing();
  start_task();
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode", connections + 1)) << log();
  ai_tabs_mirror_request_reconnect();
  ASSERT_TRUE(wait_log("[ai-tabs] mirror: reconnect requested (stale tabs); reconnecting")) << log();
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode", connections + 2)) << log();
  EXPECT_FALSE(ai_tabs_mirror_take_reconnect());

  ext.push("event: census\ndata: " + std::string(80, ' '));
  ASSERT_TRUE(
      wait_log("[ai-tabs] mirror: 100 bytes without the empty line that ends an event (limit 64); reconnecting"))
      << log();
  ASSERT_TRUE(wait_log("mirror connected to velk-vscode", connections + 3)) << log();
  EXPECT_EQ(ai_tabs_mirror_frames(), 0u);
}

}  // namespace
}  // namespace td::ai
