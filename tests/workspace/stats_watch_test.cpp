// The decisions behind the statistics poll: disk notices and their cadence, the code-server
// debounce and bounded restart, the two-miss internet verdict, with injected clocks and hooks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <vector>

#include "base/tasks.h"
#include "services_surroundings.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/runtime/health_watch.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/network/internet_probe.h"
#include "workspace/network/wiki_service.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"
#include "workspace/stats/disk_watch.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_text;

// Every test logs into its own file.
class LogFile {
 public:
  // The members are built in declaration order, so the folder exists before TD_LOG_PATH points
  // into it. At destruction env_ goes first and the folder after it. A test makes its LogFile
  // before the object that logs, so that the first line already lands here.
  LogFile() : env_("TD_LOG_PATH", (dir_.path() / "td.log").string()) {}
  std::string text() const { return read_text(dir_.path() / "td.log"); }
  // Steps on by one character after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa". Needles that share a beginning are told apart only by their length, which is
  // why the tests spell out the notice id or the whole text.
  size_t count(std::string_view needle) const {
    const auto all = text();
    size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A DiskWatch on a clock that moves only when a test moves it, with a canned folder listing in
// place of the real command. The watch is declared last because its hooks reach back into the rig:
// the clock and the installer must be built before it and outlive it.
struct DiskRig {
  // Midnight UTC of day 20000.
  test::TestClock clock{test::TestClock::Mode::manual, base::WallTime(std::chrono::seconds(20000 * 86400ll))};
  // Read through the hook at the time of the call, so a test can set it midway and the next notice
  // sees the change. Empty means that nothing is being installed.
  std::optional<std::string> installer;
  DiskWatch watch{{
      .installer = [this] { return installer; },
      .run_long = [](const std::string&, uint64_t) -> ExecResult { return "9216 node_modules\nabc x\n2048 my dir\n"; },
      .clock = clock,
  }};
  ~DiskRig() {
    // The folder listing runs on the blocking pool: it ends before the fakes it calls go.
    base::wait_for_spawned_tasks(std::chrono::seconds(10));
  }
  void notice(uint64_t free_mb, const std::string& mount) { watch.low_disk_notice(free_mb, mount); }
};

// The estimate needs samples that span at least five minutes, a fall that is quick enough and one
// that still goes on in the last interval. Each refusal below breaks one of these conditions while
// the others hold.
TEST(DiskEta, NeedsFiveMinutesAndAFastSteadyFall) {
  const DiskInstant t0{};
  std::vector<std::pair<DiskInstant, uint64_t>> samples;
  // Five samples cover just four minutes, from 8000 down to 7800 MB, so the steady 50 MB a minute
  // is not yet enough for an estimate.
  for (int m = 0; m <= 4; ++m) samples.emplace_back(t0 + std::chrono::minutes(m), 8000 - 50 * m);
  EXPECT_FALSE(disk_eta(samples));
  samples.emplace_back(t0 + 5min, 7750);
  auto eta = disk_eta(samples);
  ASSERT_TRUE(eta);
  // The rate runs from the first sample to the last: (8000 - 7750) / 5 = 50 MB a minute. The 7750
  // MB still free then last 155 minutes.
  EXPECT_DOUBLE_EQ(eta->rate_mb_per_min, 50.0);
  EXPECT_DOUBLE_EQ(eta->minutes, 7750.0 / 50.0);
  samples.emplace_back(t0 + 6min, 7750);  // the fall stopped in the last interval
  // Over the whole span the fall is still about 42 MB a minute (250 MB in 6 minutes), so it is the
  // flat last interval that withdraws the estimate.
  EXPECT_FALSE(disk_eta(samples));
  EXPECT_FALSE(disk_eta({{t0, 1100}, {t0 + 20min, 1000}}));  // 5 MB a minute
  EXPECT_FALSE(disk_eta({}));
}

// Walks one mount through both levels. A low notice is given once a UTC day and a critical one
// every 900 s, and going from low to critical is told at once. The steps up to the day change add
// up to 1020 s from midnight, so they cannot reach the next day by themselves.
TEST(DiskWatch, LevelNoticesFollowTheirCadence) {
  LogFile log;
  DiskRig rig;
  rig.notice(9000, "/");
  rig.clock.advance(60s);
  rig.notice(9000, "/");
  // Still one after two identical notices. 9000 MB is 8.79 GB and is shown as 9, while the
  // critical text below keeps a decimal: 4000 MB is 3.906 GB, shown as 3.9.
  EXPECT_EQ(log.count("[disk] toast td-disk-low: / is getting full: 9 GB left | Tessaren's workspace lives on / "), 1u);
  rig.clock.advance(60s);
  rig.notice(4000, "/");
  EXPECT_EQ(log.count("[disk] toast td-disk-critical: / is almost full: 3.9 GB left | Tessaren's workspace can crash "
                      "when the disk fills. Free up space now. "),
            1u);
  // One second short of the critical interval. The next step completes the 900 s, which pins the
  // limit as inclusive.
  rig.clock.advance(899s);
  rig.notice(4000, "/");
  EXPECT_EQ(log.count("td-disk-critical"), 1u);
  rig.clock.advance(1s);
  rig.notice(4000, "/");
  EXPECT_EQ(log.count("td-disk-critical"), 2u);
  // A new UTC day may warn low again.
  rig.clock.set_wall(rig.clock.wall_now() + 24h);
  rig.clock.advance(60s);
  rig.notice(9000, "/");
  EXPECT_EQ(log.count("td-disk-low"), 2u);
}

// Both limits are exclusive, with 1024 MB to the GB. Exactly 5 GB (5120 MB) is low and no longer
// critical, and exactly 10 GB (10240 MB) gives no notice at all.
TEST(DiskWatch, LevelBoundaries) {
  struct Case {
    uint64_t free_mb;
    const char* id;
  } cases[] = {{5119, "td-disk-critical"}, {5120, "td-disk-low"}, {10239, "td-disk-low"}, {10240, nullptr}};
  for (const auto& c : cases) {
    // A fresh log and a fresh watch for each case: with a shared watch, the cadence of an earlier
    // notice could silence a later one, and a shared log would add up the counts.
    LogFile log;
    DiskRig rig;
    rig.notice(c.free_mb, "/");
    if (c.id) {
      EXPECT_EQ(log.count(std::string("[disk] toast ") + c.id), 1u) << c.free_mb;
    } else {
      EXPECT_EQ(log.count("[disk] toast"), 0u) << c.free_mb;
    }
  }
}

// Free space falls by 400 MB every minute and each sample is one clock minute apart, so m is both
// the sample number and the minute. The mount starts high enough that the filling notice comes
// long before the level notices could.
TEST(DiskWatch, FillingNoticeRepeatsAfterTenMinutesAndNotWhileInstalling) {
  LogFile log;
  DiskRig rig;
  // The sample for minute 5 is the first to span five minutes, so the estimate and its notice
  // appear there, at 18000 MB. The 3.9 GB in the text is 10 * 400 = 4000 MB, and 18000 MB is 17.6
  // GB.
  for (int m = 0; m <= 5; ++m) {
    rig.notice(20000 - 400 * m, "/data");
    rig.clock.advance(60s);
  }
  // 400 MB a minute from 18000 MB: 45 minutes.
  EXPECT_EQ(log.count("[disk] toast td-disk-filling: /data will be full in about 45 minutes | It is losing 3.9 GB "
                      "every 10 minutes (17.6 GB left)."),
            1u);
  // Minute 14 is nine minutes after the notice, so nothing is repeated yet. The last step of this
  // loop brings the clock to minute 15, where the next sample completes the ten minutes.
  for (int m = 6; m <= 14; ++m) {
    rig.notice(20000 - 400 * m, "/data");
    rig.clock.advance(60s);
  }
  EXPECT_EQ(log.count("td-disk-filling"), 1u);
  rig.notice(20000 - 400 * 15, "/data");
  EXPECT_EQ(log.count("td-disk-filling"), 2u);
  rig.installer = "dpkg";
  // The clock moves before the sample here, because the sample for minute 15 was given without a
  // step after it. Swapping the two would put minutes 15 and 16 at the same instant.
  for (int m = 16; m <= 30; ++m) {
    rig.clock.advance(60s);
    rig.notice(20000 - 400 * m, "/data");
  }
  EXPECT_EQ(log.count("td-disk-filling"), 2u);
  // The line that explains the silence is held back as well: fifteen samples, minutes 16 to 30,
  // leave two of them.
  EXPECT_EQ(log.count("[disk] space is falling while dpkg installs: not a filling disk, no alert"), 2u);
  const auto json = rig.watch.json();
  // The samples still fall at 400 MB a minute, yet the record gives neither rate nor estimate
  // while an installer is named.
  EXPECT_EQ(json["installing"], "dpkg");
  EXPECT_TRUE(json["eta_min"].is_null());
  EXPECT_TRUE(json["rate_mb_per_min"].is_null());
  EXPECT_TRUE(json["workspace_mb"].is_null());
}

TEST(DiskWatch, ShortEtaIsOneMinuteWithoutPlural) {
  LogFile log;
  DiskRig rig;
  for (int m = 0; m <= 5; ++m) {
    rig.notice(12000 - 2380 * m, "/");
    rig.clock.advance(60s);
  }
  // The bar at the end of the needle matters: without it "1 minutes" would match too.
  EXPECT_EQ(log.count("/ will be full in about 1 minute |"), 1u);
}

// A workspace kept in a virtual-disk file names its size in the notice and in the record; the
// usual folder-kept workspace has none.
TEST(DiskWatch, VirtualDiskFileSizeWhenThereIsOne) {
  TempDir data;
  ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  const auto vhdx = data.path() / "Velk" / "TessarenDesktop" / "wsl" / "Velk-Workspace" / "ext4.vhdx";
  // The path is worked out from the data folder alone, before the file exists. Only the size asks
  // for the file.
  EXPECT_EQ(workspace_vhdx_path(), vhdx);
  {
    // The block ends this log and rig before the second pair is made, so the later counts start
    // from an empty file and the later watch has given no low notice yet.
    LogFile log;
    DiskRig rig;
    EXPECT_FALSE(workspace_vhdx_mb());
    rig.notice(9000, "/");
    EXPECT_EQ(log.count("td-disk-low"), 1u);
    EXPECT_EQ(log.count("Tessaren's workspace uses"), 0u) << log.text();
    EXPECT_TRUE(rig.watch.json()["workspace_mb"].is_null());
  }
  std::filesystem::create_directories(vhdx.parent_path());
  { std::ofstream(vhdx).put('x'); }
  std::filesystem::resize_file(vhdx, 3ull << 30);  // sparse: no real space taken
  LogFile log;
  DiskRig rig;
  // 3 << 30 bytes are 3072 MB, which the notice shows as 3 GB and the record keeps in MB.
  EXPECT_EQ(workspace_vhdx_mb(), std::optional<uint64_t>(3072));
  rig.notice(9000, "/");
  EXPECT_EQ(log.count("Free up some space soon. Tessaren's workspace uses 3 GB of it"), 1u) << log.text();
  EXPECT_EQ(rig.watch.json()["workspace_mb"], 3072);
}

// The biggest-folders text is listed again once it is six hours old, counted from when the listing
// was made, not from when it was asked for.
TEST(DiskWatch, TheFolderListingAgesFromWhenItWasMade) {
  test::TestClock clock{test::TestClock::Mode::manual, base::WallTime(std::chrono::seconds(20000 * 86400ll))};
  // Atomic because the listing runs on the blocking pool while the test's own thread reads the
  // count.
  std::atomic<int> listings{0};
  DiskWatch watch{{
      .installer = [] { return std::optional<std::string>(); },
      .run_long = [&](const std::string&, uint64_t) -> ExecResult {
        ++listings;
        clock.advance(100s);  // the listing takes its time
        return "2048 src\n";
      },
      .clock = clock,
  }};
  // Waits for the listing that a notice may have started, so that the count, the clock and the
  // stored text are settled before the test looks at them or moves the clock again.
  auto notice = [&] {
    watch.low_disk_notice(9000, "/");
    base::wait_for_spawned_tasks(std::chrono::seconds(10));
  };
  notice();
  EXPECT_EQ(listings.load(), 1);
  EXPECT_EQ(watch.json()["big"], "src 2 GB");
  clock.advance(6h - 100s + 50s);  // six hours after the ask, under six after the listing
  notice();
  EXPECT_EQ(listings.load(), 1);
  // The first listing was finished at 100 s. The notice before this step came at 6 h 50 s, when
  // the text was 50 s short of six hours old. This step brings its age to 6 h 50 s, and the
  // folders are listed again.
  clock.advance(100s);
  notice();
  EXPECT_EQ(listings.load(), 2);
  EXPECT_TRUE(vhdx_unheld(workspace_vhdx_path()));
}

// Each line is a size in MB and a name. "abc x" has no number and "512" no name, so both are
// dropped, and a name ends at its first space: "my dir" becomes "my". 9216 MB are 9 GB.
TEST(DiskWatch, BigFoldersListing) {
  EXPECT_EQ(big_folders_text("9216 node_modules\nabc x\n2048 my dir\n512\n1024 .cache\n"),
            "node_modules 9 GB, my 2 GB, .cache 1 GB");
  EXPECT_EQ(big_folders_text(""), "");
}

// A HealthWatch whose probes are counted fakes, while a restart runs the real start_code_server
// against a fake helper. Tests pass the time in seconds with each call, so no clock is needed. A
// test that wants its own log or configuration folder sets it before making the rig, which reads
// those variables while it is built.
struct HealthRig {
  bool wedged = false;
  bool stopped = false;
  std::atomic<int> canaries{0};
  std::atomic<int> inside_checks{0};
  std::string inside_output = "IN=0\n";
  // The rig's own runner, which a restart of code-server runs on: made once the workspace state is reset.
  ManagementRunner* runner_ = nullptr;
  HealthWatch watch{{
      .plane =
          {
              .wedged = [this] { return wedged; },
              .user_stopped = [this] { return stopped; },
              .list_query = [this](std::stop_token) -> WslResult {
                ++canaries;
                return std::string();
              },
          },
      .exec_in_distro = [this](const Args& args, std::stop_token) -> ExecResult {
        // The answer is whatever inside_output holds: IN=1 means that code-server answered from
        // within the machine, IN=0 that it did not. The exact command is checked here, on every
        // call.
        ++inside_checks;
        EXPECT_EQ(args, (Args{"bash", "-lc", "curl -sf -o /dev/null -m 2 http://localhost:7380/healthz && echo IN=1 || echo IN=0"}));
        return inside_output;
      },
      .start_code_server = [this] { return start_code_server(*runner_, testing::skipping_waits()); },
  }};
  // The statistics answer in place of the figures, or none when code-server is healthy.
  std::optional<nlohmann::json> code_server_health(HttpLiveness http, std::string_view text, uint64_t now) {
    auto healthy = watch.code_server_health(http, text, now);
    if (healthy) return std::nullopt;
    return healthy.error().answer();
  }
  HealthRig() {
    // All members are built by now, so the fake helper is in place before the state is reset. The
    // runner follows the reset, and until then runner_ is null: the restart hook must not run
    // earlier.
    testing::reset_workspace_state();
    runner_ = &testing::quiet_own_runner();
    helper.respond(std::string(testing::kRulePrelude) + std::string(testing::kNotedServiceRules));
  }
  ~HealthRig() {
    // A restart still under way would outlive the fake helper and reach the real one.
    EXPECT_TRUE(testing::eventually([this] { return restarts_done() == restarts(); }));
    testing::reset_workspace_state();
  }

  // A start of code-server is noted when it writes the unit and ends on asking for PID 1.
  size_t restarts() const {
    const auto notes = testing::service_notes(helper);
    return static_cast<size_t>(std::count(notes.begin(), notes.end(), "start_code_server"));
  }
  // With no restart both counts are 0 and the destructor goes on at once. Otherwise it waits until
  // every noted start has also asked for PID 1.
  size_t restarts_done() const {
    size_t n = 0;
    for (const auto& call : helper.helper_calls()) n += call.find("ps -p 1 -o comm=") != std::string::npos;
    return n;
  }

  // The test's own log and configuration folder stay where it put them.
  std::optional<std::string> log_path = env_value("TD_LOG_PATH");
  std::optional<std::string> appdata = env_value("APPDATA");
  // The place in the order matters. log_path and appdata are read before the helper's environment
  // is built, and keep_log and keep_appdata put those values back after it.
  testing::WorkspaceEnv helper;
  testing::ScopedEnv keep_log{"TD_LOG_PATH", log_path};
  testing::ScopedEnv keep_appdata{"APPDATA", appdata};

 private:
  // An unset variable gives nullopt, which differs from one set to an empty text. The value is
  // copied because a later change of the environment may invalidate the pointer from getenv.
  static std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
};

// The first two refusals are reported as suspect without any action. The third, at 1002, runs the
// inside check, which does not vouch, and starts a restart in the background. That attempt opens
// the 300 s window that the later calls are measured against.
TEST(HealthWatch, ThreeRefusalsBeforeARestart) {
  LogFile log;
  HealthRig rig;
  using H = HttpLiveness;
  auto first = rig.code_server_health(H::not_alive, "", 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["streak"], 1);
  EXPECT_EQ((*first)["suspect"], true);
  EXPECT_EQ((*first)["error"], "health probe failed; debouncing (3 consecutive required before acting)");
  EXPECT_EQ((*first)["runtime"], "nspawn_host");
  EXPECT_EQ((*rig.code_server_health(H::not_alive, "", 1001))["streak"], 2);
  auto third = rig.code_server_health(H::not_alive, "", 1002);
  ASSERT_TRUE(third);
  EXPECT_EQ(rig.inside_checks.load(), 1);
  EXPECT_EQ((*third)["needs_restart"], true);
  EXPECT_EQ((*third)["restart_attempted"], true);
  EXPECT_EQ((*third)["error"], "code-server not responding");
  EXPECT_EQ((*third)["wsl_wedged"], false);
  EXPECT_TRUE((*third)["migration_pending"].is_null());
  // The answer already says that a restart was attempted, but the start itself runs in the
  // background, so its traces are waited for.
  ASSERT_TRUE(testing::eventually([&] { return rig.restarts() == 1; }));
  EXPECT_EQ(log.count("[machine] Workspace unhealthy, code-server not responding (http=Some(false) "
                      "machine_alive=false, 3 consecutive, inside-check did not vouch), attempting bounded auto-restart"),
            1u);
  EXPECT_TRUE(testing::eventually([&] { return log.count("restart attempt completed") == 1; }));
  EXPECT_EQ(log.count("[machine] health monitor: restarting code-server (bounded, 1 attempt / 5 min)"), 1u);
  // 120 s later: no second attempt; 300 s after the attempt: another.
  EXPECT_EQ((*rig.code_server_health(H::not_alive, "", 1122))["restart_attempted"], false);
  // 1302 - 1002 = 300 s, so the limit is inclusive. The refusal at 1122 was only 120 s after the
  // attempt and did not move the window.
  EXPECT_EQ((*rig.code_server_health(H::not_alive, "", 1302))["restart_attempted"], true);
  EXPECT_TRUE(testing::eventually([&] { return log.count("restart attempt completed") == 2; }));
  EXPECT_EQ(rig.restarts(), 2u);
  // Healthy resets the count.
  EXPECT_FALSE(rig.code_server_health(H::alive, "", 1303));
  EXPECT_EQ((*rig.code_server_health(H::not_alive, "", 1304))["streak"], 1);
}

// A refusal on the host while the inside check answers IN=1 is blamed on the host's loopback, so
// nothing is restarted however long it lasts.
TEST(HealthWatch, InsideCheckVouchingMeansHostLoopbackDown) {
  LogFile log;
  HealthRig rig;
  rig.inside_output = "IN=1\n";
  for (uint64_t t : {100, 101, 102, 110, 135}) {
    auto answer = rig.code_server_health(HttpLiveness::not_alive, "", t);
    // The calls at 100 and 101 are still debounced, so the verdict can be expected only from the
    // third refusal on.
    if (t >= 102) {
      EXPECT_EQ((*answer)["host_loopback_down"], true);
      EXPECT_EQ((*answer)["unknown"], true);
    }
  }
  EXPECT_EQ(rig.restarts(), 0u);
  // Three answers carry the verdict, at 102, 110 and 135, but only two lines are logged: the line
  // is not repeated with each answer.
  EXPECT_EQ(log.count("[machine] host loopback REFUSES :7380 but code-server answers healthy INSIDE"), 2u);
}

// When the management plane is wedged, the third refusal still reports that a restart is needed,
// but neither the inside check nor the restart is tried.
TEST(HealthWatch, WedgedSkipsTheInsideCheckAndTheRestart) {
  HealthRig rig;
  rig.wedged = true;
  rig.code_server_health(HttpLiveness::not_alive, "", 100);
  rig.code_server_health(HttpLiveness::not_alive, "", 110);
  auto third = rig.code_server_health(HttpLiveness::not_alive, "", 140);
  EXPECT_EQ((*third)["needs_restart"], true);
  EXPECT_EQ((*third)["restart_attempted"], false);
  EXPECT_EQ((*third)["wsl_wedged"], true);
  EXPECT_EQ(rig.inside_checks.load(), 0);
  // The canary result is reused for a while: 10 s after a run it still stands, 40 s after it a new
  // one is made.
  EXPECT_EQ(rig.canaries.load(), 2);  // at 100 and 140, not at 110
}

// The streak goes 1 at 100, back to 0 at 101, 1 at 102, stays 1 at 103 and reaches 2 at 104. An
// inconclusive probe counts as healthy only if the text says CS=1. Without it the answer is
// unknown and the streak is left alone.
TEST(HealthWatch, InconclusiveKeepsTheStreak) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  ScopedEnv appdata("APPDATA", home.path().string());
  HealthRig rig;
  rig.code_server_health(HttpLiveness::not_alive, "", 100);
  EXPECT_FALSE(rig.code_server_health(HttpLiveness::inconclusive, "CS=1\n", 101));  // healthy: resets
  rig.code_server_health(HttpLiveness::not_alive, "", 102);
  auto unknown = rig.code_server_health(HttpLiveness::inconclusive, "", 103);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], "probes inconclusive (wsl management plane may be wedged)");
  EXPECT_TRUE((*unknown)["migration_nag"].is_null());
  EXPECT_EQ((*rig.code_server_health(HttpLiveness::not_alive, "", 104))["streak"], 2);
}

struct NetRig {
  test::TestClock clock{test::TestClock::Mode::manual, base::WallTime(std::chrono::seconds(1'000'000))};
  // One entry is used up by each probe that really runs, in order. at() throws when a test causes
  // more probes than it listed, so an unexpected run does not go unnoticed.
  std::vector<ExecResult> outputs;
  std::atomic<int> runs{0};
  bool host_online = true;
  // The wiki's base as a setting of the configuration folder.
  TempDir home;
  ScopedEnv appdata{"APPDATA", home.path().string()};
  InternetProbe probe{{
      .work_user_exec = [this](const std::string&, std::stop_token) { return outputs.at(runs++); },
      .host_reaches =
          [this](const std::string& url) {
            EXPECT_EQ(url, "https://wiki.test/");
            return host_online;
          },
      .clock = clock,
  }};
  // The file is written after the probe is built, so the base has to be read when a verdict is
  // asked for. It is given without a final slash, and the host check expects it with one.
  NetRig() {
    std::filesystem::create_directories(home.path() / "tessaren-desktop");
    std::ofstream(home.path() / "tessaren-desktop" / "wiki.json") << R"({"base": "https://wiki.test"})";
  }
};

TEST(InternetProbe, TwoMissesBeforeNoInternetAndTheRightNote) {
  LogFile log;
  NetRig rig;
  // The probes run at 0, 70, 130, 190, 250 and 310 s. END alone is a finished run that reached
  // nothing, an error is a run that says nothing either way, and a 301 counts as reached just as a
  // 200 does.
  rig.outputs = {"OK:200\nEND\n", "END\n", "END\n", "END\n", std::unexpected(std::string("exit 1: x")), "OK:301\nEND\n"};
  auto v = rig.probe.verdict();
  EXPECT_EQ(v.reachable, true);
  EXPECT_EQ(log.count("[net] workspace internet reachable\n"), 1u);
  rig.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(rig.probe.verdict().reachable, true);
  // Ten seconds later the first verdict is given again without a new probe.
  EXPECT_EQ(rig.runs.load(), 1);
  rig.clock.advance(std::chrono::seconds(60));
  v = rig.probe.verdict();
  EXPECT_EQ(v.reachable, true);
  EXPECT_EQ(v.note, "");
  EXPECT_EQ(log.count("[net] workspace probe missed once; the next minute's probe decides"), 1u);
  rig.clock.advance(std::chrono::seconds(60));
  v = rig.probe.verdict();
  // The second miss in a row, at 130 s, turns the verdict. The note then depends on whether the
  // host itself can reach the wiki.
  EXPECT_EQ(v.reachable, false);
  EXPECT_EQ(v.note, kNoInternetHostOnline);
  EXPECT_EQ(log.count(std::string("[net] workspace has NO internet (two probes): ") + kNoInternetHostOnline), 1u);
  rig.clock.advance(std::chrono::seconds(60));
  rig.host_online = false;
  v = rig.probe.verdict();
  EXPECT_EQ(v.note, kNoInternetAtAll);  // the note changes without a new line
  EXPECT_EQ(log.count("NO internet"), 1u);
  rig.clock.advance(std::chrono::seconds(60));
  v = rig.probe.verdict();  // exec failed: undetermined, strikes kept
  EXPECT_EQ(v.reachable, std::nullopt);
  EXPECT_EQ(v.note, "");
  rig.clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(rig.probe.verdict().reachable, true);
  EXPECT_EQ(log.count("[net] workspace internet reachable again"), 0u);  // previous was undetermined
}

// A single quote inside a target closes the quoted text, adds an escaped quote and opens it again,
// so a'b reaches the shell loop unchanged. The final END marks a script that ran to its end.
TEST(InternetProbe, ScriptQuotesItsTargets) {
  const auto script = internet_probe_script("https://wiki.test/", "https://a'b/");
  EXPECT_NE(script.find("for u in 'https://wiki.test/' 'https://a'\\''b/'; do"), std::string::npos);
  EXPECT_NE(script.find("curl -sI -m 8 -o /dev/null -w '%{http_code}'"), std::string::npos);
  EXPECT_TRUE(script.ends_with("echo END"));
}

}  // namespace
}  // namespace td::workspace
