// Telemetry's small state files and the events they gate, counted by the one log line every
// queued event writes (no endpoint is configured, so nothing leaves the test).

#include <sched.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "support/loopback_responder.h"
#include "support/own_process.h"
#include "support/test_clock.h"
#include "telemetry/report/report.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class StateFiles : public td::test::AppDataTest {
 protected:
  StateFiles() { fs::create_directories(config()); }
  std::size_t events(const std::string& name) const { return count_of(log_text(), "[telemetry] " + name + " carries "); }
  std::string file(const std::string& name) const { return td::test::slurp(config() / name); }
  // Telemetry's wall clock at `ms` Unix milliseconds; a test sets it before its first event.
  void set_clock(std::uint64_t ms) {
    clock_.set_wall(base::WallTime(std::chrono::milliseconds(ms)));
    on_test_clock_ = true;
  }
  // The sender under test, made at its first use: on the test's clock once set_clock was called,
  // else on the machine's, with `options`.
  Sender& sender(TelemetryOptions options = {}) {
    if (sender_ == nullptr) {
      base::Clock& clock = on_test_clock_ ? static_cast<base::Clock&>(clock_) : base::system_clock();
      sender_ = new Sender(clock, options);
    }
    return *sender_;
  }
  // Kept for the life of the test program: the sender's thread may still read it after the test.
  td::test::TestClock& clock_ = *new td::test::TestClock(td::test::TestClock::Mode::manual);
  bool on_test_clock_ = false;
  // Kept for the life of the test program: its sending job may still run after the test.
  Sender* sender_ = nullptr;
};

TEST_F(StateFiles, PromptCountsReadForgivingly) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "1"}, {" 41 \n", "42"}, {"+7", "8"}, {"-3", "1"}, {"abc", "1"}, {"+", "1"}, {"", "1"},
      {"1234567890123456789012345", "1"}};
  for (const auto& [before, after] : cases) {
    std::error_code ec;
    fs::remove(config() / "telemetry-prompt-count.txt", ec);
    if (before) td::test::spit(config() / "telemetry-prompt-count.txt", *before);
    count_ai_prompt();
    EXPECT_EQ(file("telemetry-prompt-count.txt"), after) << before.value_or("(none)");
  }
}

TEST_F(StateFiles, AiSignInsAndFirstUsesAreSentOnce) {
  set_ai_state(sender(), {"claude", "codex"}, {"claude"});
  set_ai_state(sender(), {"claude", "codex"}, {"claude"});
  EXPECT_EQ(file("telemetry-ai.json"), R"({"ai_installed":"claude,codex","ai_signed_in":"claude"})");
  EXPECT_EQ(events("ai_signin"), 1u);
  set_ai_state(sender(), {}, {"claude", "kimi"});
  EXPECT_EQ(events("ai_signin"), 2u);
  first_use(sender(), "opened_project");
  first_use(sender(), "opened_project");
  EXPECT_EQ(events("first_use"), 1u);
  json fields = json::object();
  td::test::spit(config() / "telemetry-ai.json", json{{"ai_installed", 3}, {"ai_signed_in", "codex"}}.dump());
  ai_state_fields(fields);
  EXPECT_EQ(fields, json({{"ai_signed_in", "codex"}}));
}

TEST_F(StateFiles, PanicsAreCountedAndTakenAwayByTheirReader) {
  td::test::spit(config() / "telemetry-panic.json", "{broken");
  record_panic(sender(), "src\\x\\main.cpp", 3, 4, "Os { code: 28, kind: StorageFull }", "worker");
  record_panic(sender(), "/a/b.cpp", 5, 6, "no code", "main");
  EXPECT_EQ(json::parse(file("telemetry-panic.json")),
            json({{"at", "b.cpp:5:6"}, {"count", 2}, {"os_code", nullptr}, {"thread", "main"}}));
  EXPECT_EQ(events("panic"), 2u);
  json fields = json::object();
  panic_fields(fields, true);
  EXPECT_EQ(fields, json({{"panics", "2"}, {"panic_at", "b.cpp:5:6"}}));
  EXPECT_FALSE(fs::exists(config() / "telemetry-panic.json"));
  // After set-up the record still counts, and no event leaves.
  td::test::spit(config() / "telemetry-setup-complete.txt", "1");
  record_panic(sender(), "c.cpp", 1, 1, "code: 5,", "t");
  EXPECT_EQ(events("panic"), 2u);
  EXPECT_EQ(json::parse(file("telemetry-panic.json"))["os_code"], 5);
}

TEST_F(StateFiles, UpdateStagesOncePerVersionAndTheRelaunchJudged) {
  td::test::spit(config() / "telemetry-update.json", "[1]");
  update_event(sender(), "available", "1.4.1", "1.4.2", std::nullopt);
  update_event(sender(), "available", "1.4.1", "1.4.2", std::nullopt);
  update_event(sender(), "failed", "1.4.1", "1.4.2", "could not write /home/x");
  update_event(sender(), "failed", "1.4.1", "1.4.2", "again");
  EXPECT_EQ(events("update"), 3u);
  update_event(sender(), "applying", "1.4.1", "1.4.2", std::nullopt);
  EXPECT_EQ(json::parse(file("telemetry-update.json"))["applying"], json({{"from", "1.4.1"}, {"to", "1.4.2"}}));
  update_after_launch(sender(), "1.4.2");
  EXPECT_NE(log_text().find("[telemetry] update carries"), std::string::npos);
  EXPECT_EQ(events("update"), 5u);
  EXPECT_TRUE(json::parse(file("telemetry-update.json"))["applying"].is_null());
  update_after_launch(sender(), "1.4.2");
  EXPECT_EQ(events("update"), 5u);
  update_event(sender(), "applying", "1.4.2", "1.5.0", std::nullopt);
  update_after_launch(sender(), "1.4.2");  // still the old version
  update_event(sender(), "applying", "1.5.0", "1.6.0", std::nullopt);
  update_after_launch(sender(), "2.0.0");  // neither: cleared, nothing sent
  EXPECT_EQ(events("update"), 8u);
  EXPECT_TRUE(json::parse(file("telemetry-update.json"))["applying"].is_null());
}

TEST_F(StateFiles, HardwareFieldsFollowTheirSchedule) {
  const std::uint64_t day0 = 1'800'000'000'000;
  set_clock(day0);
  // The processors this process may run on are counted, not those of the machine.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const auto first = hardware_for_update_check(sender());
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["cpu_threads"], "1");
  EXPECT_TRUE(first->contains("gpu_pref"));
  EXPECT_FALSE(first->contains("webgl_renderer"));
  EXPECT_EQ(file("telemetry-hardware-sent.txt"), std::to_string(day0 / 1000));
  set_clock(day0 + 3'600'000);
  EXPECT_FALSE(hardware_for_update_check(sender()));
  set_webview_gpu(std::string(300, 'g'), false);
  const auto with_gpu = hardware_for_update_check(sender());
  ASSERT_TRUE(with_gpu);
  EXPECT_EQ((*with_gpu)["webgl_renderer"].get<std::string>().size(), 120u);
  EXPECT_EQ((*with_gpu)["webgpu"], "no");
  EXPECT_EQ(file("telemetry-hardware-sent-webview.txt"), "1");
  set_clock(day0 + 3'600'000 + 71'999'000);
  EXPECT_FALSE(hardware_for_update_check(sender()));
  set_clock(day0 + 3'600'000 + 72'000'000);
  EXPECT_TRUE(hardware_for_update_check(sender()));
}

TEST_F(StateFiles, TheLogTailStartsAtAWholeLine) {
  td::test::ScopedEnv log_path("TD_LOG_PATH", (root_ / "app.log").string());
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abc\ndef\n", 8, "abc\ndef\n"},
      {"abc\ndef\n", 7, "def\n"},
      {"abcdefgh", 4, "efgh"},
      {"ab\xc3\xa9z\nq", 4, "q"},
  };
  for (const auto& [content, limit, expected] : cases) {
    td::test::spit(root_ / "app.log", content);
    EXPECT_EQ(report::report_log_tail(limit), expected) << content << " / " << limit;
  }
  fs::remove(root_ / "app.log");
  EXPECT_EQ(report::report_log_tail(10), "(tessaren-desktop.log not readable)");
}

TEST_F(StateFiles, HealthFieldsAfterSetUpProbeTheEditorAndTakeTheCounters) {
  auto health = [] {
    return boost::asio::co_spawn(base::task_executor(), health_for_update_check(), boost::asio::use_future).get();
  };
  td::test::spit(config() / "telemetry-prompt-count.txt", "5");
  EXPECT_EQ(health(), json::object());
  EXPECT_EQ(file("telemetry-prompt-count.txt"), "5");

  td::test::LoopbackResponder editor([](const std::string& request) -> std::optional<std::string> {
    if (td::test::LoopbackResponder::path_of(request) != "/healthz") return std::nullopt;
    return td::test::LoopbackResponder::answer(200, "text/plain", "ok");
  });
  td::test::spit(config() / "ports.json", json{{"code_server", editor.port()}}.dump());
  td::test::spit(config() / "telemetry-setup-complete.txt", "1");
  td::test::spit(config() / "telemetry-panic.json", R"({"at":"a.cpp:1:2","count":3,"os_code":null,"thread":"t"})");
  set_ai_state(sender(), {"claude"}, {});
  const json fields = health();
  EXPECT_EQ(fields, json({{"workspace_ok", "yes"},
                          {"ai_prompts_since_last_check", "5"},
                          {"ai_installed", "claude"},
                          {"ai_signed_in", ""},
                          {"panics", "3"},
                          {"panic_at", "a.cpp:1:2"}}));
  EXPECT_EQ(file("telemetry-prompt-count.txt"), "0");
  EXPECT_FALSE(fs::exists(config() / "telemetry-panic.json"));
}

// The first launch is sent once per process: the case runs in a process that has not sent it.
TEST_F(StateFiles, AFreshInstallSendsItsFirstLaunchOnce) {
  if (!td::test::own_process()) return;
  set_webview_gpu("Mesa", true);
  first_launch(sender());
  first_launch(sender());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events("first_launch") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events("first_launch"), 1u);
  EXPECT_TRUE(fs::exists(config() / "telemetry-first-launch.txt"));
}

TEST_F(StateFiles, AStepInProgressBeatsEveryMinuteOfTicks) {
  Sender& beating = sender({.heartbeat_tick = std::chrono::milliseconds(5)});
  step_start(beating, "os-baseline");
  launch_checks(beating);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events("heartbeat") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(events("heartbeat"), 2u);
  step_end(beating, "os-baseline", true, 1, "");
}

TEST_F(StateFiles, BridgeLogsOfAnIdOrTheRecentBases) {
  td::test::ScopedEnv home("HOME", root_.string());
  td::test::ScopedEnv profile("USERPROFILE", std::nullopt);
  const fs::path folder = root_ / ".velk" / "bridge-logs";
  fs::create_directories(folder);
  for (const char* name : {"kicad.log", "kicad.vd.log", "kicad-activity.jsonl", "kicad.crash.log", "altium.log",
                           "b.log", "c.log", "d.log", "old.log", "empty.log"})
    td::test::spit(folder / name, std::string("line of ") + name + "\n");
  td::test::spit(folder / "empty.log", "");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(folder / "old.log", old);
  fs::last_write_time(folder / "kicad.crash.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  std::vector<std::string> names;
  for (const auto& log : report::report_bridge_logs(base::system_clock(), "kicad", false)) names.push_back(log.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kicad.log", "kicad.vd.log", "kicad-activity.jsonl"}));
  names.clear();
  for (const auto& log : report::report_bridge_logs(base::system_clock(), std::nullopt, true)) names.push_back(log.name);
  EXPECT_EQ(names, (std::vector<std::string>{"altium.log", "b.log", "c.log"}));
  EXPECT_TRUE(report::report_bridge_logs(base::system_clock(), std::nullopt, false).empty());
  // A log past 200 KiB keeps its last whole lines.
  td::test::spit(folder / "big.log", std::string(300 * 1024, 'x') + "\ntail line\n");
  const auto big = report::report_bridge_logs(base::system_clock(), "big", false);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].bytes, "tail line\n");
}

}  // namespace
}  // namespace td::telemetry
