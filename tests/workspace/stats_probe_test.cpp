// The statistics answer as a whole, the routes that serve it over the control API, and the
// migration consent record.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "extension_standin.h"
#include "core/health/health.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "workspace/runtime/health_watch.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/routes/stats_routes.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/runtime/workspace_stats.h"
#include "workspace/stats/disk_watch.h"
#include "workspace/stats/installer_scan.h"
#include "workspace/stats/stats_text.h"

namespace td::workspace {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_text;
namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before write returns. An existing file is
// replaced, not appended to, which is how the tests move a kernel file on between two answers.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A probe whose machine answers from fixture files and stand-ins.
struct ProbeRig {
  // Declared first because the log path and the stats sources take their paths from it while they
  // are initialised; it is also destroyed last, after the members that use it.
  TempDir dir;
  ScopedEnv log{"TD_LOG_PATH", (dir.path() / "td.log").string()};
  // registered, http and disk are read through the captured this at each call, so a test can
  // change them between two answers without a new rig. It also means that a rig must not be copied
  // or moved.
  std::expected<bool, std::string> registered = true;
  HttpLiveness http = HttpLiveness::alive;
  std::optional<DiskSpace> disk;
  test::TestClock clock{test::TestClock::Mode::skip,
                        base::WallTime(std::chrono::seconds(1'800'000'000))};
  DiskWatch disk_watch{{
      .installer = [] { return std::optional<std::string>(); },
      .run_long = [](const std::string&, uint64_t) -> ExecResult { return std::unexpected(std::string("no machine")); },
      .clock = clock,
  }};
  HealthWatch health{{.plane = {.wedged = [] { return false; }}, .exec_in_distro = {}}};
  // Has to come after disk_watch, health and clock: members are initialised in the order of their
  // declaration, and these three are passed in here.
  WorkspaceStats stats{{
      .listing = {.registered = [this] { return registered; }, .listed_running = [] { return std::optional<bool>(true); }},
      .http_liveness = [this] { return http; },
      .extension = {.port = [] { return std::optional<uint16_t>(8821); },
                    .text =
                        [](uint16_t) {
                          // 8388608 kB in total less 4194304 kB available gives 4096 MB used of
                          // 8192 MB. There is no TDSTAT section, so the text brings no CPU
                          // counters.
                          return std::optional<std::string>(
                              "CS=1\nTDMEMINFO\nMemTotal: 8388608 kB\nMemAvailable: 4194304 kB\nTDCORES\n4\nTDOOM 1\n"
                              "TDOOMLAST 2048 Web Content\n");
                        }},
      .host_disk = [this] { return disk; },
      .internet = [] { return InternetVerdict{true, ""}; },
      .sources = {.proc = dir.path() / "proc", .machine_slice = dir.path() / "slice", .cores = [] { return 4u; }},
      .disk_used_mb = [](std::string_view) { return uint64_t{0}; },
      .disk_watch = disk_watch,
      .health = health,
      .clock = clock,
  }};
  // CPU rates are the difference between two readings, and the earlier one is kept outside the
  // rig. Without the two resets, a reading from a previous test could give the first answer here a
  // rate.
  ProbeRig() {
    reset_text_samples();
    linux_stats::reset_samples();
    write(dir.path() / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
    write(dir.path() / "proc/stat", "cpu  10 0 10 80 0\n");
  }
  ~ProbeRig() {
    // A low disk's notice goes to the bridge from the blocking pool: it ends before the process
    // that would tear down what it uses.
    base::wait_for_spawned_tasks(std::chrono::seconds(10));
    // The flag belongs to the process, not to the rig. It is cleared in case a test ended with it
    // set, or the next rig would get the booting answer.
    set_distro_boot_in_progress(false);
  }
  void set_booting(bool on) { set_distro_boot_in_progress(on); }
  std::string log_text() const { return read_text(dir.path() / "td.log"); }
};

// Whole objects are compared, so an extra key fails too. The booting case leaves registered at
// true, which shows that the boot flag wins over a good listing.
TEST(WorkspaceStats, EarlyAnswers) {
  ProbeRig rig;
  rig.set_booting(true);
  EXPECT_EQ(*rig.stats.answer(), (json{{"booting", true}, {"no_container", false}, {"ok", false}, {"runtime", "nspawn_host"}}));
  rig.set_booting(false);
  for (auto registered : {std::expected<bool, std::string>(false),
                          std::expected<bool, std::string>(std::unexpected(std::string("list failed")))}) {
    // The same stats object follows the change. A listing that failed is answered just like a
    // machine that is not registered.
    rig.registered = registered;
    EXPECT_EQ(*rig.stats.answer(), (json{{"error", "workspace not set up"},
                                        {"no_container", true},
                                        {"ok", false},
                                        {"runtime", "nspawn_host"}}));
  }
}

TEST(WorkspaceStats, HealthyAnswerFromTheExtensionThenTheCgroup) {
  ProbeRig rig;
  // 4000 MB of 100000 MB is 4 percent free, low enough to set off the notice looked for in the log
  // below. Its 3.9 GB is 4000 / 1024 = 3.906.
  rig.disk = DiskSpace{"/", 4000ull * 1048576, 100000ull * 1048576};
  auto answer = *rig.stats.answer();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["image"], "systemd-nspawn: Velk-Workspace");
  EXPECT_EQ(answer["image_version"], "v31-full");
  EXPECT_EQ(answer["image_note"],
            "The Velk workspace image (v31-full), run as a systemd-nspawn machine on this computer.");
  EXPECT_EQ(answer["container_name"], "Velk-Workspace");
  EXPECT_EQ(answer["disk_total_mb"], 0);
  // machine_cpu_percent is among the nulls because this is the first reading since the reset, and
  // a rate needs two.
  for (const char* key : {"gpu_percent", "gpu_adapter", "gpu_adapters", "workspace_host_mem_mb", "migration_pending",
                          "migration_audit", "machine_cpu_percent"}) {
    EXPECT_TRUE(answer[key].is_null()) << key;
  }
  EXPECT_EQ(answer["stats_source"], "distro");
  EXPECT_EQ(answer["mem_usage_mb"], 4096);
  EXPECT_EQ(answer["mem_limit_mb"], 8192);
  EXPECT_EQ(answer["cpu_cores"], 4);
  EXPECT_EQ(answer["oom_kills"], 1);
  EXPECT_EQ(answer["oom_victim"], "Web Content");
  EXPECT_EQ(answer["oom_victim_rss_kb"], 2048);
  EXPECT_EQ(answer["machine_mem_total_mb"], 16384);
  EXPECT_EQ(answer["machine_mem_avail_mb"], 8192);
  EXPECT_EQ(answer["internet_reachable"], true);
  EXPECT_EQ(answer["host_disk"]["free_mb"], 4000);
  EXPECT_EQ(answer["host_disk"]["total_mb"], 100000);
  EXPECT_EQ(answer["host_disk"]["drive"], "/");
  EXPECT_TRUE(answer["host_disk"].contains("eta_min"));
  EXPECT_TRUE(answer["app"].is_object());
  EXPECT_NE(rig.log_text().find("[disk] toast td-disk-critical: / is almost full: 3.9 GB left | "),
            std::string::npos);

  // Once the machine's control group is there, its figures take over; no kills clears the victim.
  const fs::path cg = rig.dir.path() / "slice/machine-Velk\\x2dWorkspace.scope";
  write(cg / "memory.current", std::to_string(1000ull * 1048576));
  // Page cache does not count as used, but shared memory, which the kernel includes in file, does.
  // The cache is therefore 300 - 100 = 200 MB, and 1000 - 200 leaves the 800 expected below.
  write(cg / "memory.stat", "file " + std::to_string(300ull * 1048576) + "\nshmem " + std::to_string(100ull * 1048576));
  write(cg / "memory.max", "max");
  write(cg / "memory.events", "oom_kill 0\n");
  // Against the constructor's reading the total grows from 100 to 120 ticks while idle stays at
  // 80, so all 20 new ticks are busy: 100 percent.
  write(rig.dir.path() / "proc/stat", "cpu  20 0 20 80 0\n");
  rig.disk.reset();
  answer = *rig.stats.answer();
  EXPECT_EQ(answer["stats_source"], "cgroup");
  EXPECT_EQ(answer["mem_usage_mb"], 800);
  EXPECT_EQ(answer["mem_limit_mb"], 16384);
  EXPECT_EQ(answer["oom_kills"], 0);
  EXPECT_EQ(answer["oom_victim"], "");
  EXPECT_EQ(answer["oom_victim_rss_kb"], 0);
  EXPECT_EQ(answer["machine_cpu_percent"], 100.0);
  EXPECT_TRUE(answer["host_disk"].is_null());
}

// The listing is good and no boot is under way, so the answer gets past the early refusals and is
// decided by the liveness check. One refusal gives a streak of 1.
TEST(WorkspaceStats, RefusalsAreDebouncedBeforeTheFigures) {
  ProbeRig rig;
  rig.http = HttpLiveness::not_alive;
  auto answer = *rig.stats.answer();
  EXPECT_EQ(answer["streak"], 1);
  EXPECT_EQ(answer["runtime"], "nspawn_host");
}

// The harness serves the whole suite and is built before the routes are installed. The last pushed
// stats sample lives in the process, so it is reset on both sides of each test to keep the tests
// independent of their order.
class StatsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = new td::test::DispatchHarness();
    install_stats_routes();
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override { health::reset_workspace_stats(); }
  void TearDown() override { health::reset_workspace_stats(); }
  static td::test::DispatchHarness* harness_;
};
td::test::DispatchHarness* StatsRoutes::harness_ = nullptr;

// Two routes show one sample in different ways: /workspace/stats wraps it with an outer ok and an
// age, while /container-stats gives the sample's own keys with some added. Before the first push
// the former refuses and the latter answers ok with stats_pending.
TEST_F(StatsRoutes, StatsBeforeAndAfterAPoll) {
  auto stats = harness_->get("/workspace/stats").json();
  EXPECT_EQ(stats["ok"], false);
  EXPECT_EQ(stats["error"], "no stats sample yet (the frontend poll hasn't produced one this session)");
  auto pending = harness_->get("/container-stats").json();
  EXPECT_EQ(pending["ok"], true);
  EXPECT_EQ(pending["runtime"], "nspawn");
  EXPECT_EQ(pending["stats_pending"], true);
  EXPECT_TRUE(pending["health"].is_object());

  const json not_set_up{{"error", "workspace not set up"}, {"no_container", true}, {"ok", false}, {"runtime", "nspawn_host"}};
  health::push_workspace_stats(not_set_up, base::system_clock());
  stats = harness_->get("/workspace/stats").json();
  EXPECT_EQ(stats["ok"], true);
  EXPECT_GE(stats["age_ms"].get<int64_t>(), 0);
  EXPECT_EQ(stats["stats"], not_set_up);
  auto snapshot = harness_->get("/container-stats").json();
  // The sample says nspawn_host; this route puts nspawn in its place. The comparison above shows
  // that /workspace/stats leaves the sample as it was pushed.
  EXPECT_EQ(snapshot["runtime"], "nspawn");
  EXPECT_TRUE(snapshot["stats_epoch_ms"].is_number_unsigned());
  EXPECT_EQ(snapshot["no_container"], true);
  health::push_workspace_stats(json::array({1, 2}), base::system_clock());
  EXPECT_EQ(harness_->get("/container-stats").json(), json::array({1, 2}));
}

// Without the workspace's probes the health route answers the stand-in's refusal, with its hints.
TEST_F(StatsRoutes, HealthWithoutProbesIsRefused) {
  json health = harness_->get("/workspace/health").json();
  ASSERT_TRUE(health.contains("_hints")) << health;
  health.erase("_hints");
  EXPECT_EQ(health.dump(), R"({"error":"workspace health is not available in this build","ok":false})");
}

TEST_F(StatsRoutes, StatusHealthAndRefusals) {
  auto status = harness_->get("/container-status").json();
  EXPECT_EQ(status["status"], "not-set-up");
  EXPECT_EQ(status["distro"], "Velk-Workspace");
  EXPECT_EQ(status["runtime"], "nspawn");
  // The installed probe answers for the rest of the test. The workspace is registered but its
  // editor will not load, and that gives exited even though the code server is reported alive.
  base::ScopedInstall<health::WorkspaceHealth> exited(
      health::workspace_health(), health::WorkspaceHealth{[] {
        return json{{"distro_registered", true}, {"editor_will_load", false}, {"code_server_alive_in_distro", "yes"}};
      }});
  EXPECT_EQ(harness_->get("/container-status").json()["status"], "exited");
  auto health = harness_->get("/workspace/health").json();
  EXPECT_EQ(health["distro_registered"], true);
  EXPECT_EQ(health["_hints"]["related"], (json{"/wsl/status", "/wsl/unregister", "/setup/run-all", "/buildinfo"}));

  const json refusal{{"ok", false},
                     {"runtime", "nspawn"},
                     {"error",
                      "not applicable: the workspace is a systemd-nspawn machine, there is no image or volume to act on"},
                     {"_hints",
                      {{"note", "Reset the workspace with a virgin reset."},
                       {"related", {"/setup/virgin-reset", "/wsl/status", "/wsl/unregister"}}}}};
  // The front door's confirmation of the deleting paths comes first; its note is its own.
  for (const char* path : {"/volume-delete?confirm=1", "/container-delete?confirm=1", "/container-pull-image",
                           "/image-delete?confirm=1"}) {
    auto answer = harness_->send("POST", path, R"({"x":1})").json();
    // Erasing an absent key does nothing, so the same steps also serve the path that is sent
    // without confirm=1.
    answer.erase("_safety");
    EXPECT_EQ(answer, refusal) << path;
  }
}

// dry_run has to be the JSON value true. The string "true", the number 1 and a body that does not
// parse are each answered as a real request, so a client that sends the wrong type gets no
// preview.
TEST_F(StatsRoutes, LifecycleDryRunOnlyForJsonTrue) {
  auto dry = harness_->send("POST", "/container-stop", R"({"dry_run":true})").json();
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["would"], "Stop the workspace: stop the systemd-nspawn machine.");
  EXPECT_EQ(dry["_hints"]["danger"], "HIGH. Stops the workspace: VS Code and all services go offline until started.");
  for (const char* body : {R"({"dry_run":"true"})", R"({"dry_run":1})", "not json"}) {
    auto real = harness_->send("POST", "/container-start", body).json();
    EXPECT_EQ(real["message"], "Workspace start requested") << body;
    EXPECT_FALSE(real.contains("dry_run"));
  }
  // Through the slash path dry_run has no effect on the message: the body asks for a dry run and
  // the answer is still that of a requested restart.
  auto alias = harness_->send("POST", "/container/restart", R"({"dry_run":true})").json();
  EXPECT_EQ(alias["message"], "Workspace restart requested");
}

// APPDATA points at a temporary folder, so the record is written there. gtest builds a new fixture
// for each test, so each starts without a record file. home must stay before appdata, which takes
// its path.
class MigrationNag : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv appdata{"APPDATA", home.path().string()};
  fs::path file() const { return home.path() / "tessaren-desktop" / "migration-nag.json"; }
};

TEST_F(MigrationNag, StateSeenDismissedApproved) {
  // Without a record the state has just these three keys; approved_secs_ago and in_flight are
  // absent. Asking for it creates no file.
  EXPECT_EQ(health::migration_nag_state("v31-full", 1000), (json{{"age_days", 0}, {"dismissals", 0}, {"stuck", false}}));
  EXPECT_FALSE(fs::exists(file()));
  health::migration_nag_seen("v31-full", 1000);
  health::migration_nag_seen("v31-full", 5000);  // keeps the first sighting
  EXPECT_EQ(health::migration_nag_read()["first_seen_secs"], 1000);
  EXPECT_EQ(read_text(file()), "{\n  \"dismissals\": 0,\n  \"expected\": \"v31-full\",\n  \"first_seen_secs\": 1000\n}");
  EXPECT_EQ(health::migration_nag_state("v31-full", 1000 + 3 * 86400)["stuck"], true);
  for (int i = 0; i < 3; ++i) health::migration_nag_dismissed("v31-full", 2000);
  auto state = health::migration_nag_state("v31-full", 2000);
  // At 2000 the record is only 1000 seconds old, so its age cannot be the cause: three dismissals
  // are enough for stuck.
  EXPECT_EQ(state["dismissals"], 3);
  EXPECT_EQ(state["stuck"], true);
  // A dismissal for a newer tag starts afresh at #1.
  health::migration_nag_dismissed("v32-full", 3000);
  EXPECT_EQ(health::migration_nag_state("v32-full", 3000)["dismissals"], 1);
  health::migration_nag_approved("v32-full", 10000);
  // An approval is in flight for less than 1800 seconds: from 10000, 1799 seconds still count and
  // 1800 no longer do.
  EXPECT_EQ(health::migration_nag_state("v32-full", 11799)["in_flight"], true);
  EXPECT_EQ(health::migration_nag_state("v32-full", 11800)["in_flight"], false);
  EXPECT_EQ(health::migration_nag_state("v32-full", 11800)["approved_secs_ago"], 1800);
  health::migration_nag_clear();
  EXPECT_FALSE(fs::exists(file()));
  health::migration_nag_clear();  // missing: no error
}

TEST_F(MigrationNag, BrokenOrForeignFilesCountAsNoRecord) {
  for (const char* text : {"{broken", "[1,2]", R"({"expected": 5, "dismissals": 9})"}) {
    write(file(), text);
    EXPECT_EQ(health::migration_nag_state("v31-full", 100)["dismissals"], 0) << text;
    // A dismissal over an unusable file starts a new record, so the last text's 9 does not become
    // 10.
    health::migration_nag_dismissed("v31-full", 100);
    EXPECT_EQ(health::migration_nag_read()["dismissals"], 1) << text;
  }
  // Here expected matches, so the record counts and the approval keys appear. The negative count
  // is read as 0, and the absent approval as 0 seconds ago and not in flight.
  write(file(), R"({"expected": "v31-full", "dismissals": -2, "first_seen_secs": 1.5})");
  EXPECT_EQ(health::migration_nag_state("v31-full", 100), (json{{"age_days", 0}, {"approved_secs_ago", 0}, {"dismissals", 0},
                                                                {"in_flight", false}, {"stuck", false}}));
}

TEST(MigrationConsent, PendingAuditAndOneShotApproval) {
  health::clear_pending_migration();
  EXPECT_FALSE(health::pending_migration());
  health::set_pending_migration("v30-full", "v31-full");
  EXPECT_EQ(health::pending_migration(), (std::pair<std::string, std::string>{"v30-full", "v31-full"}));
  health::set_pending_migration_audit(json{{"lost", 1}});
  EXPECT_EQ(health::pending_migration_audit(), json({{"lost", 1}}));
  health::set_migration_approval(true);
  // Approval is a flag, not a count: setting it twice still gives one successful take, and the
  // second take gets false.
  health::set_migration_approval(true);
  EXPECT_TRUE(health::take_migration_approval());
  EXPECT_FALSE(health::take_migration_approval());
  health::set_migration_approval(true);
  health::set_migration_approval(false);
  EXPECT_FALSE(health::take_migration_approval());
  health::clear_pending_migration();
  health::set_pending_migration_audit(std::nullopt);
}

}  // namespace
}  // namespace td::workspace

namespace td::workspace {
namespace {

// The extension's statistics through stand-ins on loopback ports: which port qualifies, the
// port's reuse, and the stats text from a real answer.
class ExtensionStats : public testing::ExtensionClientTest {
 protected:
  // A client of its own per call: a fresh one has no port cached.
  std::unique_ptr<ExtensionStatsClient> client_on(std::vector<uint16_t> ports) {
    return std::make_unique<ExtensionStatsClient>(
        clock, ExtensionStatsClient::Options{.port_probe_limit = 3000ms, .ports = std::move(ports)});
  }
  test::TestClock clock;
};

TEST_F(ExtensionStats, FirstQualifyingPortIsFoundAndReused) {
  auto& detached = start_on(0, {.detached = true});
  auto& no_verb = start_on(1, {.no_stats = true});
  auto& good = start_on(2);
  auto& also_good = start();
  const uint16_t closed = testing::free_port();
  // The order matters. One port has nobody listening, one extension is detached and one has no
  // stats verb; all three stand before good, so finding good shows that each was passed over.
  auto client = client_on({closed, detached.port(), no_verb.port(), good.port(), also_good.port()});
  EXPECT_EQ(client->port(), good.port());
  EXPECT_EQ(client->port(), good.port());
  EXPECT_EQ(good.requests_to("/health").size(), 1u);  // reused, not asked again
  EXPECT_EQ(also_good.requests_to("/health").size(), 0u);
  auto text = client->text(good.port());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("CS=1\nTDMEMINFO\nMemTotal: "));
  EXPECT_NE(text->find("TDOOM 0\nTDOOMLAST 0 \n"), std::string::npos);
  // The text goes back through the reader that the figures use, so a change of format on one side
  // alone shows up here.
  EXPECT_GT(read_stats_text(*text).mem_total_mb, 0u);
  // A body that is not JSON, or not ok, gives no text; a bad /health moves on.
  good.behave("/stats", {{"status", 200}, {"body", "junk"}});
  EXPECT_FALSE(client->text(good.port()));
  good.behave("/stats", {{"status", 500}, {"body", R"({"ok":true})"}});
  // The body alone would be accepted; it is the HTTP status 500 that refuses it.
  EXPECT_FALSE(client->text(good.port()));
  // Once the reuse window has passed the ports are asked again.
  clock.advance(30s);
  // good still listens, but its health answer no longer parses, so the search goes on to the next
  // port in the list.
  good.behave("/health", {{"status", 200}, {"body", "not json"}});
  EXPECT_EQ(client->port(), also_good.port());
}

TEST_F(ExtensionStats, NoQualifyingPortGivesNothing) {
  auto& no_verb = start_on(0, {.no_stats = true});
  auto client = client_on({no_verb.port(), testing::free_port()});
  EXPECT_EQ(client->port(), std::nullopt);
}

}  // namespace
}  // namespace td::workspace
