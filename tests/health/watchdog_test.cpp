// The workspace-machine watchdog on an injected clock: its ticks and count, the set-up marker and
// the hang gate file, the 900 s spacing of recoveries, the harder stop, the disk-reclaim hold, and
// the reopening of conversations against a control stand-in that records the resumes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include <fmt/ranges.h>

#include "core/ai/thread_cache.h"
#include "base/dirs.h"
#include "health/recovery/watchdog.h"
#include "shell/recording_app_shell.h"
#include "support/loopback_responder.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/fake_tools.h"

namespace td::health {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using workspace::testing::count_of;
using workspace::testing::WorkspaceEnv;
using workspace::testing::write_file;

// Drives a real Watchdog through replaced boundaries: probes take scripted answers, commands are
// recorded instead of run, and time moves by the test clock. Tests fill answers_, census_ or
// control_ first, call ticks(), then read what was recorded and logged.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gates are state outside the fixture, so they are reset before and after each test.
    // Otherwise the disk-reclaim hold set by one test would reach the next.
    workspace::reset_exec_gates();
    boundaries_.probe = [this](std::uint64_t limit) -> std::expected<std::string, std::string> {
      std::lock_guard lock(mutex_);
      probes_.push_back(limit);
      // Once the script has run out every probe fails, so a test that lists no answers has a
      // machine that stays down.
      if (answers_.empty()) return std::unexpected(std::string("the workspace helper did not answer for 10s"));
      const bool ok = answers_.front();
      answers_.erase(answers_.begin());
      if (ok) return std::string("Velk-Workspace Running");
      return std::unexpected(std::string("the workspace helper did not answer for 10s"));
    };
    boundaries_.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      std::lock_guard lock(mutex_);
      commands_.push_back(fmt::format("{} ({}ms)", fmt::join(argv, " "), limit.count()));
      // Every command succeeds except a two-word "--shutdown" while shutdown_hangs_ is set. A
      // false result is what the watchdog logs as a hang.
      return !(argv.size() == 2 && argv[1] == "--shutdown" && shutdown_hangs_);
    };
    boundaries_.start_code_server = [this]() -> std::expected<void, std::string> {
      ++code_server_starts_;
      return {};
    };
    boundaries_.census = [this](std::chrono::seconds age) -> std::optional<json> {
      // The census from before the outage may be up to a day old: 86400 s is 24 hours.
      EXPECT_EQ(age, 86400s);
      return census_;
    };
    boundaries_.control_port = [this] { return control_ ? control_->port() : std::uint16_t{9}; };
    // Requests are really sent, so a test that sets control_ sees them arrive over loopback as the
    // watchdog wrote them.
    boundaries_.fetch = [](const net::HttpRequest& request) { return net::fetch(request); };
  }
  void TearDown() override { workspace::reset_exec_gates(); }
  // A watchdog on the test's clock, whose waits pass at once having moved it on.
  Watchdog watchdog() { return Watchdog(app_, boundaries_); }
  // Without this marker file the ticks neither probe nor log, so every test that expects action
  // calls it first.
  void setup_complete() { write_file(base::dirs_path_pub("telemetry-setup-complete.txt"), "1"); }
  void ticks(Watchdog& watchdog, int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves before the tick, so n ticks span n minutes and the first one already runs
      // at 60 s. A recovery's own waits move the clock further.
      clock_.advance(60s);
      test::run_on_tasks(watchdog.tick());
    }
  }
  // Gives each toast as "type: message" in the order sent, leaving out other emitted events.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& event : app_->calls_of("emit")) {
      if (event.event == "td-toast") out.push_back(event.payload["type"].get<std::string>() + ": " +
                                                  event.payload["message"].get<std::string>());
    }
    return out;
  }

  WorkspaceEnv env_;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  std::mutex mutex_;
  test::TestClock clock_;
  // The initializer reads clock_, which must therefore stay declared above it.
  Watchdog::Boundaries boundaries_{.clock = clock_};
  std::vector<bool> answers_;
  std::vector<std::uint64_t> probes_;
  std::vector<std::string> commands_;
  bool shutdown_hangs_ = false;
  int code_server_starts_ = 0;
  std::optional<json> census_;
  std::unique_ptr<test::LoopbackResponder> control_;
};

TEST_F(Watch, IdleUntilSetUpHasCompleted) {
  Watchdog watchdog = this->watchdog();
  // Five ticks are more than the three failures that start a recovery, so the silence comes from
  // the missing marker and not from a low count.
  ticks(watchdog, 5);
  EXPECT_TRUE(probes_.empty());
  EXPECT_EQ(env_.log().find("[wsl-watch]"), std::string::npos);
}

TEST_F(Watch, ThreeFailedTicksRecoverAndAnAnswerResetsTheCount) {
  setup_complete();
  Watchdog watchdog = this->watchdog();
  // failed, answered, failed: the count starts again.
  answers_ = {false, true, false};
  ticks(watchdog, 3);
  // Ticks one and three both log 1/3. Without the reset by the answer between them, the third
  // would have logged 2/3.
  EXPECT_EQ(count_of(env_.log(), "[wsl-watch] WSL service not answering (1/3): the workspace helper did not answer for 10s"),
            2u);
  EXPECT_TRUE(commands_.empty());
  // Two more failures make three; the recovery's own probe then answers.
  answers_ = {false, false, true};
  ticks(watchdog, 2);
  EXPECT_NE(env_.log().find("(3/3)"), std::string::npos);
  // The order matters: the hanging wsl.exe processes are killed first, then the one machine is
  // stopped. As the probe then answers, the harder "wsl --shutdown" is not reached.
  EXPECT_EQ(commands_, (std::vector<std::string>{"taskkill /F /IM wsl.exe (15000ms)",
                                                 "wsl --terminate Velk-Workspace (20000ms)"}));
  EXPECT_EQ(code_server_starts_, 1);
  EXPECT_NE(env_.log().find("[wsl-watch] WSL answers again after stopping the Velk workspace"), std::string::npos);
  EXPECT_NE(env_.log().find("[wsl-watch] WSL recovered; workspace start: ok"), std::string::npos);
  EXPECT_EQ(toasts(), (std::vector<std::string>{
                          "warning: Your workspace machine stopped responding, so your workspace is down. Tessaren is "
                          "restarting it to bring it back.",
                          "success: Your workspace machine is back and your workspace is starting again."}));
  // A recovery that worked clears the count, so the next outage needs three failed ticks again.
  EXPECT_EQ(watchdog.failures(), 0u);
}

TEST_F(Watch, RecoveriesAreSpacedBy900Seconds) {
  setup_complete();
  Watchdog watchdog = this->watchdog();
  shutdown_hangs_ = true;
  ticks(watchdog, 3);  // the recovery fails: every probe fails
  EXPECT_NE(env_.log().find("[wsl-watch] wsl --shutdown hung"), std::string::npos);
  EXPECT_NE(env_.log().find("[wsl-watch] could not recover WSL without admin rights"), std::string::npos);
  // One warning when the recovery starts and one error when it fails.
  ASSERT_EQ(toasts().size(), 2u);
  EXPECT_EQ(toasts()[1], "error: Tessaren could not restart your workspace machine by itself, so your workspace is "
                         "still down.");
  EXPECT_EQ(app_->calls_of("emit").back().payload["duration"], 0);
  const std::size_t after_first = commands_.size();
  // Ticks a minute apart: the count runs past 3 until 900 s have passed since that recovery began.
  ticks(watchdog, 3);
  EXPECT_NE(env_.log().find("(3/3)"), std::string::npos);
  // The failed recovery also set the count back to zero, so 3 + 10 further ticks log 13/3. Those
  // 13 ticks make 780 s, still inside the 900 s, and no command is added. The two ticks after them
  // bring 15 * 60 = 900 s, and the next recovery may begin.
  ticks(watchdog, 10);
  EXPECT_NE(env_.log().find("(13/3)"), std::string::npos);
  EXPECT_EQ(commands_.size(), after_first);
  ticks(watchdog, 2);  // 15 minutes after the first recovery
  EXPECT_GT(commands_.size(), after_first);
}

TEST_F(Watch, GateFileSimulatesTheHangButTheRecoveryProbesForReal) {
  setup_complete();
  // None of these texts is a usable time, so the gate stays off, the real probe is asked and its
  // answer leaves the count at zero.
  for (const std::string ignored : {"-5", "+", "soon"}) {
    write_file(base::dirs_path_pub("simulate-wsl-hang.txt"), ignored);
    // A new watchdog for each text, so no count carries over from the one before.
    Watchdog watchdog = this->watchdog();
    answers_ = {true};
    ticks(watchdog, 1);
    EXPECT_EQ(watchdog.failures(), 0u) << ignored;
  }
  // Five minutes ahead of the watchdog's clock, which its ticks move on.
  const auto soon =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch() + 300s).count();
  // The leading space, the plus sign and the line end are accepted around a valid number, though a
  // plus sign alone was ignored above. The time is 300 s ahead and three ticks take 180 s, so the
  // gate holds through all of them.
  write_file(base::dirs_path_pub("simulate-wsl-hang.txt"), " +" + std::to_string(soon) + "\n");
  Watchdog watchdog = this->watchdog();
  // Drops the probes that the loop above recorded, so the list below holds this watchdog's alone.
  probes_.clear();
  answers_ = {true};
  ticks(watchdog, 3);
  EXPECT_EQ(count_of(env_.log(), "simulated by simulate-wsl-hang.txt (gate test)"), 3u);
  // The simulated ticks fail without asking the probe, which leaves the single scripted answer for
  // the recovery.
  EXPECT_EQ(probes_, (std::vector<std::uint64_t>{10}));  // only the recovery's
  EXPECT_EQ(code_server_starts_, 1);
  std::filesystem::remove(base::dirs_path_pub("simulate-wsl-hang.txt"));
}

TEST_F(Watch, TheDiskReclaimHoldKeepsTheMachineAsItIs) {
  setup_complete();
  // Set before the ticks, so the hold is in place when the recovery starts. TearDown lifts it
  // through the gate reset.
  workspace::set_disk_maintenance(true);
  Watchdog watchdog = this->watchdog();
  ticks(watchdog, 3);
  // Killing the hung wsl.exe processes is still allowed under the hold. Stopping the machine is
  // refused before the command reaches the runner, so neither "--terminate" nor "--shutdown" is
  // recorded.
  EXPECT_EQ(commands_, (std::vector<std::string>{"taskkill /F /IM wsl.exe (15000ms)"}));
  EXPECT_NE(env_.log().find("[wsl-watch] Tessaren is reclaiming disk space: the workspace stays stopped until it "
                            "finishes (not starting 'wsl --terminate Velk-Workspace')"),
            std::string::npos)
      << env_.log();
}

TEST(WatchThreads, OnlyClaudeAndCodexWithASidOnce) {
  // Covers the entries to pass over: another type, a missing or empty sid, and a threads member
  // that is no list. The sid "a" comes twice with different types; the first one found wins, so it
  // stays a claude thread.
  const json census = json::parse(R"({"groups": [
    {"threads": [{"sid": "a", "type": "claude"}, {"sid": "b", "type": "kimi"}, {"type": "codex"},
                 {"sid": "", "type": "codex"}, {"sid": "c", "type": "codex"}]},
    {"threads": "not a list"},
    {"threads": [{"sid": "a", "type": "codex"}, {"sid": "d", "type": "antigravity"}, {"sid": "e", "type": "claude"}]}
  ]})");
  // The result keeps the order of the census.
  EXPECT_EQ(open_threads(census), (std::vector<std::pair<std::string, std::string>>{
                                      {"a", "claude"}, {"c", "codex"}, {"e", "claude"}}));
  EXPECT_TRUE(open_threads(std::nullopt).empty());
}

TEST_F(Watch, ReopensOnlyTheConversationsThatAreNotOpenAgain) {
  setup_complete();
  census_ = json::parse(R"({"groups": [{"threads": [{"sid": "s1", "type": "claude"}, {"sid": "s2", "type": "codex"},
                                                     {"sid": "s3", "type": "claude"}]}]})");
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  control_ = std::make_unique<test::LoopbackResponder>([&](const std::string& request) -> std::optional<std::string> {
    // The path is the text between the first two spaces of the request line: "GET
    // /workspace/health HTTP/1.1" gives "/workspace/health".
    const std::string path = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(path + (body.empty() ? "" : " " + body));
    }
    // Says yes at the first request, so the watchdog goes on after asking once and the path stands
    // once in the expected list.
    if (path == "/workspace/health") return test::LoopbackResponder::answer(200, "application/json", R"({"editor_will_load": true})");
    // This list is taken after the restart. It already holds s2, so s2 must not be resumed a
    // second time.
    if (path == "/ai-threads?fresh=1") {
      return test::LoopbackResponder::answer(200, "application/json", R"({"groups": [{"threads": [{"sid": "s2"}]}]})");
    }
    // s3 is refused inside a 200 answer, so success has to be read from the body's ok and not from
    // the status.
    if (path == "/ai-threads/resume") {
      return test::LoopbackResponder::answer(200, "application/json",
                                             body.find("s3") != std::string::npos ? R"({"ok": false})" : R"({"ok": true})");
    }
    return test::LoopbackResponder::answer(200, "application/json", "{}");
  });
  Watchdog watchdog = this->watchdog();
  // Three failures for the three ticks, then the answer to the recovery's own probe.
  answers_ = {false, false, false, true};
  ticks(watchdog, 3);
  // The order is part of the check: the editor must be ready and the threads activated before the
  // fresh list is read, and the resumes follow from that list.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/workspace/health",
                      R"(/ai-threads/activate {"reason":"reopen conversations after WSL recovery"})",
                      "/ai-threads?fresh=1",
                      R"(/ai-threads/resume {"id":"s1","type":"claude"})",
                      R"(/ai-threads/resume {"id":"s3","type":"claude"})"}));
  EXPECT_NE(env_.log().find("[wsl-watch] 3 AI conversation(s) were open before the outage"), std::string::npos);
  EXPECT_NE(env_.log().find("[wsl-watch] reopen claude s1: ok"), std::string::npos);
  EXPECT_NE(env_.log().find("[wsl-watch] reopen claude s3: failed"), std::string::npos);
  // Counts the resumes that worked, not those tried: s1 succeeded and s3 failed, which gives 1 and
  // the singular wording.
  EXPECT_EQ(toasts().back(), "info: Reopened 1 AI conversation that the restart closed.");
}

}  // namespace
}  // namespace td::health
