// Telemetry's events on the wire: the HTTPS stand-in (the wiki stand-in serving the fleet's /ping)
// receives what the sender posts; the clock is the test's where time matters.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "support/free_port.h"
#include "support/test_clock.h"
#include "core/telemetry/telemetry.h"
#include "workspace/wiki_standin.h"

namespace td::telemetry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class FleetTest : public td::test::AppDataTest {
 protected:
  FleetTest() : fleet_(root_ / "fleet"), ca_("TD_TEST_CA_BUNDLE", fleet_.ca_file().string()) {
    fs::create_directories(config());
    fleet_.put("/fleet/ping.status", "204");
  }

  void use_fleet(const std::string& decoration = "") {
    td::test::spit(config() / "fleet-url.txt", decoration + fleet_.base_url() + "/fleet" + decoration);
  }
  bool wait_for_log(const std::string& needle, std::size_t times = 1, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count_of(log_text(), needle) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The records the stand-in received on /fleet/ping, as they arrived.
  std::vector<json> posted(const std::string& event = "") const {
    std::vector<json> out;
    for (const auto& line : workspace::testing::lines(fleet_.requests())) {
      const json request = json::parse(line);
      if (request["path"] != "/fleet/ping") continue;
      json record = json::parse(request["body"].get<std::string>());
      if (event.empty() || record["event"] == event) out.push_back(std::move(record));
    }
    return out;
  }
  std::size_t manifest_fetches() const {
    return count_of(fleet_.requests(), "/api/v1/pages/tessaren/files/version.json");
  }
  // Telemetry's wall clock at `ms` Unix milliseconds; it moves only when the test sets it. A test
  // sets it before its first event.
  void set_clock(std::uint64_t ms) {
    clock_.set_wall(base::WallTime(std::chrono::milliseconds(ms)));
    on_test_clock_ = true;
  }
  // The sender under test, made at its first use: on the test's clock once set_clock was called,
  // else on the machine's, with the request limit set by then.
  Sender& sender() {
    if (sender_ == nullptr) {
      base::Clock& clock = on_test_clock_ ? static_cast<base::Clock&>(clock_) : base::system_clock();
      sender_ = new Sender(clock, {.request_limit = request_limit_});
    }
    return *sender_;
  }

  workspace::testing::WikiStandIn fleet_;
  td::test::ScopedEnv ca_;
  // Kept for the life of the test program: the sender's thread may still read it after the test.
  td::test::TestClock& clock_ = *new td::test::TestClock(td::test::TestClock::Mode::manual);
  std::chrono::milliseconds request_limit_{5000};
  bool on_test_clock_ = false;
  // Kept for the life of the test program: its sending job may still run after the test.
  Sender* sender_ = nullptr;
};

TEST_F(FleetTest, ARunKilledMidStepIsReportedAtTheNextStart) {
  td::test::spit(config() / "install-id.txt", "0b7f3c1e-5a2d-4c8e-9f10-1234567890ab");
  td::test::spit(config() / "telemetry-active.json", R"({"phase":"","step":"import"})");
  fs::last_write_time(config() / "telemetry-active.json", fs::file_time_type::clock::now() - 2h);
  use_fleet("  \n");
  launch_checks(sender());
  ASSERT_TRUE(wait_for_log("[telemetry] crash_report: HTTP 204")) << log_text();
  const auto reports = posted("crash_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["prev_step"], "import");
  EXPECT_EQ(reports[0]["minutes_since"], "120");
  EXPECT_FALSE(reports[0].contains("prev_phase"));
  EXPECT_EQ(reports[0]["install_id"], "0b7f3c1e-5a2d-4c8e-9f10-1234567890ab");
  EXPECT_EQ(reports[0]["product"], "tessaren");
  // Members in ascending order of their names, as the raw body lists them.
  const auto raw = workspace::testing::lines(fleet_.requests());
  std::string body;
  for (const auto& line : raw)
    if (line.find("/fleet/ping") != std::string::npos) body = json::parse(line)["body"];
  const auto ordered = nlohmann::ordered_json::parse(body);
  std::vector<std::string> names;
  for (const auto& [key, value] : ordered.items()) names.push_back(key);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << body;
  EXPECT_FALSE(fs::exists(config() / "telemetry-active.json"));
}

TEST_F(FleetTest, AnUpdateWithSetupHistoryIsNoNewInstall) {
  td::test::spit(config() / "setup-state.txt", "complete");
  first_launch(sender());
  EXPECT_NE(log_text().find("[telemetry] first_launch: not sent, this install already has setup history (an update, "
                            "not a new install)"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(config() / "telemetry-first-launch.txt"));
}

TEST_F(FleetTest, TheManifestIsAskedAtMostOncePer600Seconds) {
  base::ScopedInstall<ReleaseManifestHost> host(release_manifest_host(),
                                                ReleaseManifestHost{.base = [b = fleet_.base_url()] { return b; }});
  fleet_.put("/api/v1/pages/tessaren/files/version.json", R"({"version":"1.0"})");
  // Far from any earlier lookup of this process.
  const std::uint64_t start = 3'000'000'000'000;
  set_clock(start);
  sender().send("m1", json::object());
  ASSERT_TRUE(wait_for_log("[telemetry] m1: dropped, no fleet_url (the public manifest was not reachable)"));
  EXPECT_EQ(manifest_fetches(), 1u);
  set_clock(start + 599'999);
  sender().send("m2", json::object());
  ASSERT_TRUE(wait_for_log("[telemetry] m2: dropped, no fleet_url"));
  EXPECT_EQ(manifest_fetches(), 1u);
  // An error status whose body names the address still counts; the address is kept.
  fleet_.put("/api/v1/pages/tessaren/files/version.json", json{{"fleet_url", fleet_.base_url() + "/fleet/"}}.dump());
  fleet_.put("/api/v1/pages/tessaren/files/version.json.status", "503");
  set_clock(start + 600'000);
  sender().send("m3", json::object());
  ASSERT_TRUE(wait_for_log("[telemetry] m3: HTTP 204")) << log_text();
  EXPECT_EQ(manifest_fetches(), 2u);
  EXPECT_EQ(td::test::slurp(config() / "fleet-url.txt"), fleet_.base_url() + "/fleet/");
  sender().send("m4", json::object());
  ASSERT_TRUE(wait_for_log("[telemetry] m4: HTTP 204"));
  EXPECT_EQ(manifest_fetches(), 2u);
}

TEST_F(FleetTest, AnUntrustedCertificateIsNotDelivered) {
  td::test::ScopedEnv no_ca("TD_TEST_CA_BUNDLE", std::nullopt);
  use_fleet();
  sender().send("untrusted", json::object());
  ASSERT_TRUE(wait_for_log("[telemetry] untrusted: not delivered (")) << log_text();
  EXPECT_NE(log_text().find("), dropped"), std::string::npos);
  EXPECT_TRUE(posted("untrusted").empty());
}

TEST_F(FleetTest, AHungEndpointFillsTheBoundAndSendNeverWaits) {
  // Takes connections into its backlog and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  td::test::spit(config() / "fleet-url.txt", "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  request_limit_ = 3000ms;
  set_clock(4'000'000'000'000);
  for (std::size_t i = 0; i < kQueueBound + 5; ++i) sender().send("hung", json::object());
  EXPECT_GE(count_of(log_text(), "[telemetry] hung: dropped, queue full"), 4u);
  // Drain what is queued: a refused port answers at once.
  td::test::spit(config() / "fleet-url.txt", "https://127.0.0.1:" + std::to_string(td::testing_support::free_port()));
  EXPECT_TRUE(wait_for_log("[telemetry] hung: not delivered", kQueueBound, 120s));
  ::close(listener);
}

TEST_F(FleetTest, SlowIsReportedAtExactlyThreeTimesTheExpectedActiveTime) {
  use_fleet();
  const std::uint64_t start = 5'000'000'000'000;
  set_clock(start);
  step_start(sender(), "verify-editor");
  set_clock(start + 89'999);
  check_slow(sender());
  set_clock(start + 90'000);
  check_slow(sender());
  check_slow(sender());
  step_end(sender(), "verify-editor", true, 90'000, "");
  ASSERT_TRUE(wait_for_log("[telemetry] setup_step verify-editor ok: HTTP 204")) << log_text();
  const auto slow = posted("slow");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["ms"], "90000");
  EXPECT_EQ(slow[0]["expected_ms"], "30000");
  EXPECT_EQ(slow[0]["step"], "verify-editor");
  EXPECT_FALSE(slow[0].contains("phase"));
}

TEST_F(FleetTest, DownloadProgressReportsEachNewTenthOnce) {
  use_fleet();
  set_clock(6'000'000'000'000);
  phase_start(sender(), "ensure-workspace", "image_download");
  progress(sender(), "ensure-workspace", "image_download", 250, 1000);   // a resumed download: 20 at once
  progress(sender(), "ensure-workspace", "image_download", 260, 1000);   // same tenth
  progress(sender(), "ensure-workspace", "image_download", 410, 1000);   // jumps to 40
  progress(sender(), "ensure-workspace", "image_download", 90, 1000);    // a new download: 9 percent, nothing
  progress(sender(), "ensure-workspace", "image_download", 5, 0);        // no total: nothing
  progress(sender(), "ensure-workspace", "image_download", 2000, 1000);  // past the total: 100
  EXPECT_EQ(cur_fields(sender())["pct"], "100");
  phase_ok(sender(), "ensure-workspace", "image_download");
  ASSERT_TRUE(wait_for_log("[telemetry] setup_phase ensure-workspace ok: HTTP 204")) << log_text();
  std::vector<std::string> tenths;
  for (const auto& record : posted("progress")) tenths.push_back(record["pct"]);
  EXPECT_EQ(tenths, (std::vector<std::string>{"20", "40", "100"}));
  EXPECT_EQ(posted("progress")[0]["bps"], "0");
}

TEST_F(FleetTest, AFailedStepClosesItsOpenPhaseFirstWithItsClassAndCode) {
  use_fleet();
  set_clock(7'000'000'000'000);
  set_net_mode("Mirrored");
  step_start(sender(), "ensure-workspace");
  phase_start(sender(), "ensure-workspace", "first_boot");
  set_clock(7'000'000'000'250);
  const std::string error = "distro did not become exec-ready: error, exit code: 7 at 0X8007ABCD";
  step_end(sender(), "ensure-workspace", false, 250, error);
  set_net_mode("");
  ASSERT_TRUE(wait_for_log("[telemetry] setup_step ensure-workspace fail: HTTP 204")) << log_text();
  const auto records = posted();
  ASSERT_GE(records.size(), 4u);
  const json& phase = records[records.size() - 2];
  const json& step = records.back();
  EXPECT_EQ(phase["event"], "setup_phase");
  EXPECT_EQ(phase["state"], "fail");
  EXPECT_EQ(phase["phase"], "first_boot");
  EXPECT_EQ(phase["ms"], "250");
  EXPECT_EQ(phase["error"], "ensure_workspace_failed_first_boot_0x8007abcd");
  EXPECT_EQ(phase["exit_code"], "7");
  EXPECT_EQ(phase["hresult"], "0x8007abcd");
  EXPECT_EQ(phase["net_mode"], "mirrored");
  EXPECT_EQ(step["event"], "setup_step");
  EXPECT_EQ(step["ms"], 250);
  EXPECT_EQ(step["wait_ms"], 0);
  EXPECT_EQ(step["error"], "ensure_workspace_failed_first_boot_0x8007abcd");
  EXPECT_TRUE(cur_fields(sender()).empty());
}

TEST_F(FleetTest, AHaltScreenIsTimedUntilTheNextStepStarts) {
  const std::uint64_t start = 8'000'000'000'000;
  set_clock(start);
  error_screen(sender(), "ipv6_off_mirrored", "ensure-workspace", std::nullopt);
  set_clock(start + 2500);
  EXPECT_EQ(cur_fields(sender()), json({{"screen", "ipv6_off_mirrored"}, {"halt_s", "2"}}));
  step_start(sender(), "ensure-workspace");
  EXPECT_EQ(cur_fields(sender()), json({{"step", "ensure-workspace"}}));
  step_end(sender(), "ensure-workspace", true, 1, "");
  EXPECT_TRUE(cur_fields(sender()).empty());
}

TEST_F(FleetTest, SetUpCompletesOnceSplittingWaitFromWork) {
  use_fleet();
  const std::uint64_t start = 9'000'000'000'000;
  td::test::spit(config() / "telemetry-wait.json",
                 json{{"open", nullptr}, {"spans", {{{"start_ms", start - 4000}, {"end_ms", start - 1000}}}}}.dump());
  set_clock(start);
  step_start(sender(), "verify-setup");
  setup_complete(sender(), 10'000, std::nullopt, SigninReach::undetermined);
  setup_complete(sender(), 10'000, "nat", SigninReach::yes);
  EXPECT_TRUE(setup_done());
  EXPECT_FALSE(fs::exists(config() / "telemetry-active.json"));
  EXPECT_FALSE(fs::exists(config() / "telemetry-wait.json"));
  EXPECT_TRUE(cur_fields(sender()).empty());
  ASSERT_TRUE(wait_for_log("[telemetry] setup_complete: HTTP 204")) << log_text();
  const auto done = posted("setup_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ms"], 10'000);
  EXPECT_EQ(done[0]["wait_ms"], 3000);
  EXPECT_EQ(done[0]["work_ms"], 7000);
  EXPECT_EQ(done[0]["net_mode"], "unknown");
  EXPECT_TRUE(done[0]["signin_reachable"].is_null());
  // Once set-up is done, the window and restart events stay quiet.
  window_closed(sender());
  restart_later(sender());
  EXPECT_EQ(log_text().find("[telemetry] window_closed carries"), std::string::npos);
  EXPECT_EQ(log_text().find("[telemetry] restart_later carries"), std::string::npos);
}

TEST_F(FleetTest, AHiddenWindowIsReportedOnceAndItsReturnOnce) {
  window_reopened(sender());
  window_closed(sender());
  window_closed(sender());
  window_reopened(sender());
  window_reopened(sender());
  EXPECT_EQ(count_of(log_text(), "[telemetry] window_closed carries"), 1u);
  EXPECT_EQ(count_of(log_text(), "[telemetry] window_reopened carries"), 1u);
}

TEST_F(FleetTest, TheFirstStartAfterARebootIsMarkedResumedOnce) {
  use_fleet();
  td::test::spit(config() / "telemetry-wsl.json",
                 R"({"wsl_before":"","wsl_action":"installed","wsl_reboot":"yes","other":1})");
  step_start(sender(), "ensure-workspace");
  step_end(sender(), "ensure-workspace", true, 1, "");
  step_start(sender(), "ensure-workspace");
  step_start(sender(), "Ensure-Workspace");
  ASSERT_TRUE(wait_for_log("[telemetry] setup_step Ensure-Workspace start: HTTP 204")) << log_text();
  const auto steps = posted("setup_step");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0]["resumed"], "reboot");
  EXPECT_EQ(steps[0]["wsl_action"], "installed");
  EXPECT_FALSE(steps[0].contains("wsl_before"));
  EXPECT_FALSE(steps[1].contains("resumed"));
  EXPECT_EQ(steps[1]["wsl_reboot"], "yes");
  EXPECT_FALSE(steps[2].contains("resumed"));
  EXPECT_FALSE(steps[3].contains("wsl_action"));
  EXPECT_EQ(json::parse(td::test::slurp(config() / "telemetry-wsl.json")),
            json({{"wsl_before", ""}, {"wsl_action", "installed"}, {"wsl_reboot", "yes"}, {"other", 1}, {"resumed_sent", true}}));
}

TEST_F(FleetTest, WaitSpansCountOnlyInsideTheWindow) {
  td::test::spit(config() / "telemetry-wait.json",
                 R"({"open":{"kind":"signin","start_ms":900,"step":"s"},"spans":[{"start_ms":100,"end_ms":200},)"
                 R"({"start_ms":300,"end_ms":500},{"start_ms":"x","end_ms":5}]})");
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> windows = {
      {0, 1000, 100 + 200 + 100}, {150, 400, 50 + 100}, {600, 800, 0}, {950, 1000, 50}, {0, 50, 0}};
  for (const auto& [from, to, expected] : windows) EXPECT_EQ(wait_ms_between(from, to), expected) << from << ".." << to;
  td::test::spit(config() / "telemetry-wait.json", "[1,2]");
  EXPECT_EQ(wait_doc(), json({{"open", nullptr}, {"spans", json::array()}}));
}

// What the workspace's image, import and first boot record goes to the sender the program's set-up
// recorder was made with, timed on that sender's clock.
TEST_F(FleetTest, TheWorkspacesSetUpEventsReachTheRecordersSender) {
  use_fleet();
  const std::uint64_t start = 2'000'000'000'000;
  set_clock(start);
  base::ScopedInstall<SetupRecorder> recorder(setup_recorder(), program_setup_recorder(sender()));
  record_setup({.kind = SetupEvent::Kind::phase_start, .step = "ensure-workspace", .phase = "wsl_import"});
  set_clock(start + 1500);
  record_setup({.kind = SetupEvent::Kind::phase_ok, .step = "ensure-workspace", .phase = "wsl_import"});
  ASSERT_TRUE(wait_for_log("[telemetry] setup_phase ensure-workspace ok: HTTP 204")) << log_text();
  const auto phases = posted("setup_phase");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0]["state"], "start");
  EXPECT_EQ(phases[1]["phase"], "wsl_import");
  EXPECT_EQ(phases[1]["ms"], "1500");
}

TEST_F(FleetTest, QuitPostsBeforeExitAndNothingAfterAPlannedExit) {
  use_fleet();
  td::test::spit(config() / "telemetry-active.json", R"({"phase":"","step":"x"})");
  quit(sender());
  // quit waits for its post: the stand-in has it already.
  EXPECT_EQ(posted("quit").size(), 1u);
  EXPECT_FALSE(fs::exists(config() / "telemetry-active.json"));
  planned_exit();
  quit(sender());
  EXPECT_EQ(posted("quit").size(), 1u);
}

TEST_F(FleetTest, KilledWritersNeverLeaveATornStateFile) {
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        std::error_code ec;
        fs::remove(config() / "install-id.txt", ec);
        (void)install_id();
        set_webview_gpu(std::string(static_cast<std::size_t>(i % 300), 'r'), i % 2 == 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (fs::exists(config() / "install-id.txt")) {
      EXPECT_EQ(td::test::slurp(config() / "install-id.txt").size(), 36u);
    }
    if (fs::exists(config() / "telemetry-webview-gpu.json")) {
      EXPECT_TRUE(json::accept(td::test::slurp(config() / "telemetry-webview-gpu.json")));
    }
  }
}

}  // namespace
}  // namespace td::telemetry
