// The catalogue's order, summary and single runs, and the Doctor's branches over a catalogue of
// the test's own, with the fake root helper recording what the Doctor asks of it.

#include <algorithm>

#include <gtest/gtest.h>

#include "health/checks/catalogue.h"
#include "health/checks/check_record.h"
#include "health/checks/clock_check.h"
#include "health/checks/doctor.h"
#include "health_surroundings.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/test_runner.h"

namespace td::health {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CodeServer;
using testing::write_file;
using workspace::testing::ScopedEnv;
using testing::FakeWorkspace;

constexpr const char* kCatalogueOrder[] = {
    "wsl-plane",        "workspace",   "api-key",        "env-vars", "velk-cli", "velk-cli-api", "sse",
    "webview",          "code-server", "extensions",     "claude-installed", "claude-auth", "codex-terminal",
    "skills",           "relay",       "ports",          "identity", "velk-bridge", "velk-bridge-direct", "clock"};

// No clock reference of the outside world is asked.
ClockCheck quiet_clock() {
  return ClockCheck({.clock = base::system_clock()},
                    {.references = {fmt::format("http://127.0.0.1:{}/", testing::free_port())}});
}

TEST(Catalogue, RunsTheTwentyChecksInOrderAndSumsThemUp) {
  FakeWorkspace env;
  const ClockCheck clock = quiet_clock();
  const json all = CheckCatalogue({.clock_check = clock, .clock = base::system_clock()}).check_all();
  ASSERT_EQ(all["checks"].size(), std::size(kCatalogueOrder)) << all.dump();
  for (std::size_t i = 0; i < std::size(kCatalogueOrder); ++i) EXPECT_EQ(all["checks"][i]["check"], kCatalogueOrder[i]);
  EXPECT_EQ(all["total"], 20);
  EXPECT_EQ(all["passed"].get<int>() + all["failed"].get<int>(), 20);
  EXPECT_EQ(all["ok"], all["failed"] == 0);
  std::vector<std::string> keys;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checks", "duration_ms", "failed", "ok", "passed", "total"}));
}

TEST(Catalogue, SingleRunsTakeExactIdsAndTheirAliases) {
  FakeWorkspace env;
  const ClockCheck clock = quiet_clock();
  const CheckCatalogue catalogue({.clock_check = clock, .clock = base::system_clock()});
  auto run_single_diagnostic = [&](std::string_view id) { return catalogue.run_single_diagnostic(id); };
  const json available = {"workspace", "api-key", "env-vars",   "velk-cli",         "velk-cli-api", "sse",
                          "webview",   "code-server", "extensions", "claude-installed", "claude-auth",  "skills",
                          "relay",     "ports",     "identity",   "velk-bridge-cli",  "clock"};
  for (const char* refused : {"velk-bridge", "Relay", "wsl-plane", "velk-bridge-direct", "port-integrity", "",
                              "relay/", "rel%61y"}) {
    EXPECT_EQ(run_single_diagnostic(refused),
              (json{{"available", available}, {"error", fmt::format("Unknown diagnostic: {}", refused)}}))
        << refused;
  }
  struct Alias {
    const char* id;
    const char* check;
  };
  for (const Alias& a : {Alias{"docker", "workspace"}, Alias{"skillset", "skills"}, Alias{"velk-bridge-cli", "velk-bridge"},
                         Alias{"codex-terminal", "codex-terminal"}}) {
    EXPECT_EQ(run_single_diagnostic(a.id)["check"], a.check) << a.id;
  }
  EXPECT_EQ(run_single_diagnostic("docker")["details"], (json{{"distro", "Velk-Workspace"}, {"runtime", "nspawn"}}));
}

json record(const char* id, bool ok) {
  return ok ? diag_ok(id, "fine", std::nullopt, check_start(base::system_clock()))
            : diag_fail(id, "broken", std::nullopt, check_start(base::system_clock()));
}

// A catalogue whose runs answer these diagnoses in turn (the last one again when they run out).
struct Scripted {
  std::vector<std::vector<json>> runs;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<json()> catalogue() const {
    return [runs = runs, calls = calls] {
      const int n = (*calls)++;
      const auto& checks = runs[std::min<std::size_t>(n, runs.size() - 1)];
      int passed = 0;
      for (const json& r : checks) passed += r["ok"] == true;
      return json{{"checks", checks}, {"duration_ms", 0}, {"failed", 20 - passed}, {"ok", passed == 20},
                  {"passed", passed}, {"total", 20}};
    };
  }
};

std::vector<json> healthy_with(std::vector<json> changed) {
  std::vector<json> checks;
  for (const char* id : kCatalogueOrder) {
    auto it = std::find_if(changed.begin(), changed.end(), [&](const json& r) { return r["check"] == id; });
    checks.push_back(it != changed.end() ? *it : record(id, true));
  }
  return checks;
}

const std::string kRestartCall = "-d Velk-Workspace -u root -- systemctl restart code-server.service velk-relay.service";

class DoctorRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network-time script's tools: sudo has no rule for the desktop user, timedatectl does as
    // TD_FAKE_SETNTP says, systemctl knows systemd-timesyncd and chronyc is there; each call is
    // noted, and none reaches the host's own time service.
    const fs::path bin = env_.bin_dir();
    write_file(bin / "sudo", "#!/bin/sh\n[ \"$1 $2\" = \"-n true\" ] && exit 1\nexec /usr/bin/sudo \"$@\"\n");
    write_file(bin / "chronyc", "#!/bin/sh\necho \"chronyc $*\" >> \"$TD_FAKE_NOTES\"\n");
    write_file(bin / "timedatectl", "#!/bin/sh\necho \"timedatectl $*\" >> \"$TD_FAKE_NOTES\"\neval \"$TD_FAKE_SETNTP\"\n");
    write_file(bin / "systemctl",
               "#!/bin/sh\necho \"systemctl $*\" >> \"$TD_FAKE_NOTES\"\n[ \"$2\" = systemd-timesyncd ] && exit 0\nexit 1\n");
    for (const char* tool : {"sudo", "timedatectl", "systemctl", "chronyc"}) fs::permissions(bin / tool, fs::perms::owner_all);
    CodeServer::get().answer_status(200);
  }
  void TearDown() override {
    CodeServer::get().answer(nullptr);
    workspace::set_disk_maintenance(false);
  }
  json doctor(const Scripted& scripted, bool fix) {
    // Its waits for code-server pass at once, having moved the test's clock on.
    health::Doctor doctor(
        {.check_all = scripted.catalogue(), .clock_check = clock_, .clock = time_, .runner = runner_},
        {.wait_attempts = 3});
    return test::run_on_tasks(doctor.run(fix));
  }
  json port_integrity() {
    return health::Doctor(
               {.check_all = [] { return json::object(); }, .clock_check = clock_, .clock = time_, .runner = runner_})
        .port_integrity();
  }
  std::string notes() const { return workspace::testing::read_file(env_.root() / "notes"); }
  std::vector<std::string> restarts() const {
    std::vector<std::string> calls = env_.helper_calls();
    std::erase_if(calls, [](const std::string& call) { return call != kRestartCall; });
    return calls;
  }

  FakeWorkspace env_;
  ScopedEnv notes_{"TD_FAKE_NOTES", (env_.root() / "notes").string()};
  ScopedEnv setntp_{"TD_FAKE_SETNTP", "exit 0"};
  const ClockCheck clock_ = quiet_clock();
  test::TestClock time_;
  const workspace::ManagementRunner& runner_ = workspace::testing::new_test_runner(base::system_clock());
};

TEST_F(DoctorRuns, AHealthyRunRepairsNothing) {
  for (const bool fix : {false, true}) {
    const json answer = doctor(Scripted{{healthy_with({})}}, fix);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["fix_ran"], false);
    EXPECT_EQ(answer["actions"], json::array());
    EXPECT_EQ(answer["after"], nullptr);
    EXPECT_EQ(answer["still_failing"], 0);
    EXPECT_EQ(answer["recommend_workspace_restart"], false);
    EXPECT_EQ(answer["before"]["total"], 20);
    ASSERT_EQ(answer["before"]["checks"].size(), 21u);
    EXPECT_EQ(answer["before"]["checks"][20]["check"], "port-integrity");
    EXPECT_EQ(answer["before"]["checks"][20]["ok"], true) << answer["before"]["checks"][20].dump();
  }
}

TEST_F(DoctorRuns, EachFailureGetsItsRepair) {
  const json pending = diag_pending("claude-auth", "wait", "Sign in", "ai-accounts.open", check_start(base::system_clock()));
  struct Case {
    const char* name;
    std::vector<std::vector<json>> runs;
    bool fix;
    bool code_server_up;
    std::vector<std::string> actions;
    bool after;
    bool ok;
    int still_failing;
  };
  const std::string synced = "Turned on network time and asked it to sync";
  const std::string restarted = "Restarted the workspace's code-server and relay";
  const Case cases[] = {
      {"a pending record is not a failure", {healthy_with({pending})}, true, true, {}, false, true, 0},
      {"failures without fix", {healthy_with({record("relay", false)})}, false, false, {}, false, false, 2},
      {"only the clock", {healthy_with({record("clock", false)}), healthy_with({})}, true, true, {synced}, true, true, 0},
      {"only port integrity", {healthy_with({})}, true, false, {restarted}, true, false, 1},
      {"clock and relay", {healthy_with({record("clock", false), record("relay", false)}), healthy_with({})}, true,
       true, {synced, restarted}, true, true, 0},
  };
  for (const Case& c : cases) {
    const std::size_t restarts_before = restarts().size();
    if (c.code_server_up) {
      CodeServer::get().answer_status(200);
    } else {
      CodeServer::get().answer_status(503);
    }
    const json answer = doctor(Scripted{c.runs}, c.fix);
    EXPECT_EQ(answer["actions"], json(c.actions)) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["after"].is_object(), c.after) << c.name;
    EXPECT_EQ(answer["ok"], c.ok) << c.name;
    EXPECT_EQ(answer["still_failing"], c.still_failing) << c.name;
    EXPECT_EQ(answer["recommend_workspace_restart"], c.after && c.still_failing > 0) << c.name;
    const bool restarted_here = std::find(c.actions.begin(), c.actions.end(), restarted) != c.actions.end();
    EXPECT_EQ(restarts().size() - restarts_before, restarted_here ? 1u : 0u) << c.name;
  }
  // Nothing the Doctor sent stops, resets or re-imports the machine.
  for (const std::string& call : env_.helper_calls()) EXPECT_EQ(call, kRestartCall);
  EXPECT_TRUE(notes().contains("timedatectl set-ntp true")) << notes();
  EXPECT_TRUE(notes().contains("systemctl restart systemd-timesyncd")) << notes();
  EXPECT_TRUE(notes().contains("chronyc makestep")) << notes();
}

TEST_F(DoctorRuns, ClockFixRefusedAndTheDiskHoldSayWhy) {
  ScopedEnv refuse("TD_FAKE_SETNTP", "exit 1");
  const json clock = doctor(Scripted{{healthy_with({record("clock", false)})}}, true);
  EXPECT_EQ(clock["actions"], json({"Network time was not turned on: the system refused"})) << clock.dump();

  ScopedEnv said("TD_FAKE_SETNTP", "echo 'Failed to set ntp: Access denied'; exit 1");
  const json reason = doctor(Scripted{{healthy_with({record("clock", false)})}}, true);
  EXPECT_EQ(reason["actions"], json({"Network time was not turned on: Failed to set ntp: Access denied"}));

  workspace::set_disk_maintenance(true);
  const json held = doctor(Scripted{{healthy_with({record("relay", false)})}}, true);
  ASSERT_EQ(held["actions"].size(), 1u) << held.dump();
  EXPECT_EQ(held["actions"][0],
            "Tessaren is reclaiming disk space: the workspace stays stopped until it finishes (not starting 'restart "
            "code-server and the relay')");
  EXPECT_TRUE(restarts().empty());
}

TEST_F(DoctorRuns, PortIntegrityJudgesServingNotTheMovedControlPort) {
  CodeServer::get().answer_status(200);
  const json serving = port_integrity();
  EXPECT_EQ(serving["ok"], true) << serving.dump();
  const auto ports = base::get_runtime_ports();
  EXPECT_EQ(serving["message"], fmt::format("code-server serving; control API on {} (moved off 47084, harmless, the app "
                                            "reads the live port)",
                                            ports.control));
  EXPECT_EQ(serving["details"], (json{{"code_server_port", ports.code_server},
                                      {"code_server_serving", true},
                                      {"control_default", 47084},
                                      {"control_drifted", true},
                                      {"control_port", ports.control},
                                      {"proxy_port", ports.proxy}}));
  CodeServer::get().answer_status(404);
  const json down = port_integrity();
  EXPECT_EQ(down["error"], fmt::format("code-server is not serving (control API also drifted to {})", ports.control));
  EXPECT_EQ(down["fix"], "Run the Doctor's Fix (wake-heal) to restart code-server; if it persists, restart the workspace.");
  EXPECT_FALSE(down.contains("details"));
}

}  // namespace
}  // namespace td::health
