// The bring-up steps with their neighbours replaced: ensure-workspace's paths through the host
// gate, the boot, the reachability repair and the loopback proof; the bridge app's step with a
// scripted client; test-direct-connect; test-relay through a real HTTP listener in code-server's
// place.

#include <atomic>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "workspace/test_runner.h"
#include "core/bridge/bridge.h"
#include "cloud/cloud_service.h"
#include "setup/setup_fixture.h"
#include "paced_clock.h"
#include "setup/steps/setup_steps.h"
#include "step_lines.h"
#include "support/loopback_responder.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/workspace_relay.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Boot = std::expected<workspace::ContainerStatus, workspace::BootFailure>;

// A boot that fails with the text, as code-server's unreachable port or any other failure.
std::unexpected<workspace::BootFailure> unreachable(std::string text) {
  return std::unexpected(workspace::BootFailure{workspace::BootFailureCode::code_server_unreachable, std::move(text)});
}
std::unexpected<workspace::BootFailure> boot_failed(std::string text) {
  return std::unexpected(workspace::BootFailure{workspace::BootFailureCode::failed, std::move(text)});
}

using testing::lines_of;

control::LoopbackPreflightResult blocked() {
  return std::unexpected(nlohmann::json{{"loopback_blocked", true}, {"cause", "unknown_loopback_failure"}});
}

class BringUpStepsTest : public testing::SetupTest {
 protected:
  // Every pause passes at once and is counted.
  testing::PacedClock clock_{[this](std::chrono::milliseconds wait) { slept.push_back(wait); }};
  // The steps' root commands in the workspace (the internet check), recorded and answered with
  // `internet`.
  SetupSteps steps_{{.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = [this] {
                       workspace::MachineExec e;
                       e.dexec_root = [this](const std::string& command) {
                         root_commands.push_back(command);
                         return internet;
                       };
                       return e;
                     }(),
                     .http = {},
                     // The loopback checks take the next scripted outcome.
                     .loopback = [this] { return next_probe(); },
                     // The relay's check inside the workspace answers `relay`.
                     .services = {.waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .relay = {.ensure_alive = [this] { return relay; }}},
                     .workspace = workspace()}};

  // The disk check answers `disk` and is counted; the host's readiness answers `gate`, and each
  // boot takes the next outcome; the machine is registered as `registered` says.
  WorkspaceParts workspace() {
    WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
    parts.queries.registered = [this] { return registered; };
    parts.image.disk_room = [this] {
      ++disk_checks;
      return disk;
    };
    parts.machine.host_ready = [this](const workspace::HostPrepSink& sink) -> std::expected<void, std::string> {
      sink("=== This computer: systemd-nspawn runs the workspace ===");
      return gate;
    };
    parts.machine.boot_logged = [this](const BootSink& line, const BootPercentSink& progress) {
      return next_boot(line, progress);
    };
    return parts;
  }

  // Each boot takes the next outcome; the boot writes one line of its own.
  Boot next_boot(const BootSink& line, const BootPercentSink& progress) {
    line("=== Check the workspace runtime answers ===");
    progress(50.0, "  downloading 50%");
    Boot outcome = boots.front();
    boots.pop_front();
    ++boot_count;
    return outcome;
  }
  control::LoopbackPreflightResult next_probe() {
    ++probe_count;
    if (probes.empty()) return blocked();
    auto outcome = probes.front();
    probes.pop_front();
    return outcome;
  }
  static workspace::ContainerStatus running() {
    workspace::ContainerStatus status;
    status.container_running = true;
    status.container_id = "Velk-Workspace";
    return status;
  }

  std::expected<bool, std::string> registered = true;
  std::expected<std::string, std::string> disk = std::string("  ✓ disk: 80 GB free");
  std::expected<void, std::string> gate;
  std::deque<Boot> boots;
  std::deque<control::LoopbackPreflightResult> probes;
  std::expected<std::string, std::string> internet = std::string("200");
  std::vector<std::string> root_commands;
  std::vector<std::chrono::milliseconds> slept;
  int boot_count = 0, probe_count = 0, kills = 0, disk_checks = 0;
  workspace::CheckedRelayPorts relay{8765, 8766, true};

  base::ScopedInstall<workspace::HeldChildren> held_{workspace::held_children(),
                                                     [this](workspace::HeldChildren& h) { h.kill = [this] { ++kills; }; }};
  // The internet check asks the cloud service's health route from inside the workspace.
  struct CloudBase {
    CloudBase() { cloud::set_cloud_settings(cloud::CloudSettings{"https://cloud.example", "https://cloud.example"}); }
    ~CloudBase() { cloud::set_cloud_settings(std::nullopt); }
  } cloud_base_;
};

TEST_F(BringUpStepsTest, AGoodBootEndsWithTheVerifiedLineAndTheLoopbackProof) {
  boots = {running()};
  probes = {{}};
  const StepResult result = ensure_workspace(steps_, app_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(lines_of(*result),
              ElementsAre("=== Ensure the workspace (an Ubuntu machine run by systemd-nspawn on this computer) ===",
                          "=== This computer: systemd-nspawn runs the workspace ===",
                          "  ✓ host network shared with the workspace machine",
                          "=== Check the workspace runtime answers ===", "  downloading 50%",
                          "✓ Workspace verified end-to-end. machine=Velk-Workspace, code-server reachable=true", "",
                          "Verifying the workspace's loopback networking (required for the workspace + Claude sign-in)…",
                          "  ✓ loopback PROVEN: this computer reached a listener bound inside the workspace (the only "
                          "test that counts)"));
  EXPECT_EQ(disk_checks, 0);  // a registered machine needs no room check
  EXPECT_EQ(kills, 1);
  // The step's lines reached the page as they came, the boot's percentage with them.
  const auto progress = emitted("install-step-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().payload.value("stepId", ""), "ensure-workspace");
  EXPECT_EQ(progress[4].payload.value("percent", 0.0), 50.0);
}

TEST_F(BringUpStepsTest, AnUnprovenLoopbackAfterAGoodBootStillSucceeds) {
  workspace::ContainerStatus status = running();
  status.container_id.reset();
  status.container_running = false;
  boots = {status};
  const StepResult result = ensure_workspace(steps_, app_);
  ASSERT_TRUE(result);
  const auto lines = lines_of(*result);
  EXPECT_THAT(lines, ::testing::Contains("✓ Workspace verified end-to-end. machine=?, code-server reachable=false"));
  EXPECT_EQ(lines.back(), "  loopback not probe-confirmed; continuing without a warning (sign-in is the real test).");
  EXPECT_THAT(lines, ::testing::Contains("  ✗ loopback probe FAILED (cause: unknown_loopback_failure)"));
}

TEST_F(BringUpStepsTest, FailuresBeforeTheBootEndTheStepWithTheirText) {
  struct Case {
    std::expected<bool, std::string> registered;
    std::expected<std::string, std::string> disk;
    std::expected<void, std::string> gate;
    std::string last;
    int disk_checks;
  };
  const std::vector<Case> cases = {
      {false, std::unexpected(std::string("disk-almost-full: 2 GB free")), {}, "✗ disk-almost-full: 2 GB free", 1},
      {std::unexpected(std::string("query failed")), std::unexpected(std::string("disk-almost-full: 1 GB free")), {},
       "✗ disk-almost-full: 1 GB free", 1},
      {true, std::string("unused"),
       std::unexpected(std::string("host setup through pkexec failed (exit Some(126)); the workspace cannot start without it")),
       "✗ host setup through pkexec failed (exit Some(126)); the workspace cannot start without it", 0},
  };
  for (const auto& c : cases) {
    registered = c.registered;
    disk = c.disk;
    gate = c.gate;
    disk_checks = 0;
    const StepResult result = ensure_workspace(steps_, app_);
    ASSERT_FALSE(result);
    EXPECT_EQ(lines_of(result.error()).back(), c.last);
    EXPECT_EQ(disk_checks, c.disk_checks);
    EXPECT_EQ(boot_count, 0);
  }
}

TEST_F(BringUpStepsTest, AnUnreachableEditorGetsTheNetworkCheckAndOneRestart) {
  boots = {unreachable("code-server runs but never became reachable on host"), running()};
  probes = {blocked(), blocked(), blocked(), {}, {}};
  const StepResult result = ensure_workspace(steps_, app_);
  ASSERT_TRUE(result) << result.error();
  const auto lines = lines_of(*result);
  EXPECT_THAT(lines, ::testing::IsSupersetOf({
                         "code-server runs inside the workspace but this computer cannot reach it: checking the "
                         "workspace's network before giving up…",
                         "  · the network is not confirmed yet: waiting for the workspace's network to come up (up to "
                         "90 s)…",
                         "  ✓ starting the workspace again"}));
  EXPECT_EQ(boot_count, 2);
  // The first probe of the wait that proves loopback ends it at once: two pauses, then the proof.
  EXPECT_EQ(slept.size(), 2u);
  EXPECT_EQ(probe_count, 5);  // the check, three in the wait, the final proof
}

TEST_F(BringUpStepsTest, AFailedRestartCarriesTheDiagnosisAndTheRestartsError) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"200", "reachable"}, {"301", "reachable"}, {"404", "reachable"}, {"000none", "UNREACHABLE"}, {"none", "UNREACHABLE"}};
  for (const auto& [answer, word] : answers) {
    boots = {unreachable("never became reachable on host"),
             boot_failed("still unreachable")};
    internet = answer;
    slept.clear();
    const StepResult result = ensure_workspace(steps_, app_);
    ASSERT_FALSE(result);
    const auto lines = lines_of(result.error());
    const std::string diagnosis = "network check: workspace internet " + word + ", network gate not confirmed";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ✗ " + diagnosis), 1) << answer;
    EXPECT_THAT(result.error(),
                HasSubstr("  ✗ workspace setup attempt failed (will retry if attempts remain): still unreachable\n\n"
                          "This computer could not reach the workspace even after the network check. " +
                          diagnosis + ". A firewall rule or a security tool that blocks loopback connections is the "
                          "usual cause."));
    EXPECT_EQ(slept.size(), 18u);  // the whole network wait
  }
  EXPECT_THAT(root_commands.back(),
              HasSubstr("timeout 6 curl -s -o /dev/null -w '%{http_code}' 'https://cloud.example/health'"));
  EXPECT_EQ(internet_answer_reachable(""), false);
}

// A restart that still cannot reach code-server fails the step with the code the halt screen
// goes by; a restart that fails otherwise does not.
TEST_F(BringUpStepsTest, AStillUnreachableEditorFailsTheStepWithItsCode) {
  struct Case {
    const char* name;
    Boot second;
    StepFailure::Code code;
  };
  const Case cases[] = {
      {"unreachable again", unreachable("code-server never became reachable on host 127.0.0.1:7380"),
       StepFailure::Code::editor_unreachable},
      {"another failure", boot_failed("image checksum mismatch"), StepFailure::Code::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boots = {unreachable("code-server never became reachable on host 127.0.0.1:7380"), c.second};
    probes = {{}, {}};
    const StepResult result = ensure_workspace(steps_, app_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
  }
}

TEST_F(BringUpStepsTest, OtherBootErrorsFailWithoutARestartAndQuietOnesSaySoFirst) {
  boots = {boot_failed("image checksum mismatch")};
  StepResult result = ensure_workspace(steps_, app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(boot_count, 1);
  EXPECT_EQ(lines_of(result.error()).back(),
            "  ✗ workspace setup attempt failed (will retry if attempts remain): image checksum mismatch");
  EXPECT_THAT(result.error(), Not(HasSubstr("No restart is needed")));

  boots = {boot_failed("The machine TIMED OUT while booting")};
  result = ensure_workspace(steps_, app_);
  ASSERT_FALSE(result);
  const auto lines = lines_of(result.error());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "  ⚠ The workspace step has been quiet for a while. No restart is needed on Linux; setup keeps waiting, "
            "and Retry starts the step again.");
}

// The bridge app's step against a scripted client.
class BridgeStepsTest : public BringUpStepsTest {
 protected:
  std::atomic<int> alive_after{-1};  // answers from this is_alive call on; -1 never
  std::atomic<int> alive_calls{0};
  bool is_installed = false;
  bool running_already = false;
  std::expected<std::optional<std::string>, std::string> install = std::optional<std::string>("1.4.2");
  std::deque<bool> direct;
  int installs = 0, starts = 0;

  base::ScopedInstall<bridge::BridgeClient> client_{bridge::bridge_client(), [this](bridge::BridgeClient& c) {
    c.is_alive = [this] {
      const int call = alive_calls++;
      return alive_after >= 0 && call >= alive_after;
    };
    c.installed = [this] { return is_installed; };
    c.installed_version = [this] { return is_installed ? std::optional<std::string>("1.4.2") : std::nullopt; };
    c.process_running = [this] { return running_already; };
    c.install_latest = [this] {
      ++installs;
      if (install && *install) is_installed = true;
      return install;
    };
    c.start_hidden = [this]() -> std::expected<void, std::string> {
      ++starts;
      return {};
    };
    c.check_workspace_direct = [this] {
      bool ok = false;
      if (!direct.empty()) {
        ok = direct.front();
        direct.pop_front();
      }
      return nlohmann::json{{"ok", ok}};
    };
  }};
};

TEST_F(BridgeStepsTest, AnAnsweringBridgeNeedsNothingMore) {
  alive_after = 0;
  is_installed = true;
  const StepResult result = ensure_velk_bridge_cli(steps_, app_);
  ASSERT_TRUE(result);
  EXPECT_THAT(lines_of(*result), ElementsAre("  ✓ Velk Bridge is running and answering on this computer",
                                             "  Installed Velk Bridge: 1.4.2 (it updates itself)"));
  EXPECT_EQ(installs + starts, 0);
  EXPECT_TRUE(slept.empty());
}

TEST_F(BridgeStepsTest, NothingPublishedIsWordedBySignInAndEndsWell) {
  install = std::optional<std::string>();
  for (const bool signed_in : {false, true}) {
    if (signed_in) write("tessaren-session.txt", "  session-key \n");
    const StepResult result = ensure_velk_bridge_cli(steps_, app_);
    ASSERT_TRUE(result);
    EXPECT_THAT(*result, HasSubstr(signed_in ? "published for your account yet" : "published for everyone yet"));
    EXPECT_EQ(lines_of(*result).back(),
              "    Desktop features that go through the Bridge (screenshots, file transfer to the desktop, KiCad, vrix) "
              "wait for it.");
  }
  install = std::unexpected(std::string("not available in this build"));
  const StepResult failed_install = ensure_velk_bridge_cli(steps_, app_);
  ASSERT_TRUE(failed_install);
  EXPECT_THAT(*failed_install, HasSubstr("  ⚠ Velk Bridge could not be installed: not available in this build"));
  EXPECT_EQ(starts, 0);
}

TEST_F(BridgeStepsTest, AnInstalledStoppedBridgeIsStartedAndWaitedFor) {
  is_installed = true;
  alive_after = 3;  // no before the waits and after two of them: the third wait hears it
  StepResult result = ensure_velk_bridge_cli(steps_, app_);
  ASSERT_TRUE(result);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(lines_of(*result).back(), "  ✓ Velk Bridge is answering after 15s");

  // Started by the user, not installed by us: no download, no start, only the wait (all of it).
  is_installed = false;
  running_already = true;
  alive_after = -1;
  starts = 0;
  slept.clear();
  result = ensure_velk_bridge_cli(steps_, app_);
  ASSERT_TRUE(result);
  EXPECT_EQ(installs + starts, 0);
  EXPECT_EQ(slept.size(), 24u);
  EXPECT_EQ(lines_of(*result).back(),
            "  ⚠ Velk Bridge did not answer within 2 minutes; Tessaren keeps starting it in the background");
}

TEST_F(BridgeStepsTest, DirectConnectSkipsWithoutABridgeAndFailsWhenItGoesQuiet) {
  StepResult result = test_direct_connect(steps_, app_);
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("Skipped on Linux"));

  direct = {true, true};
  result = test_direct_connect(steps_, app_);
  ASSERT_TRUE(result);
  EXPECT_EQ(lines_of(*result).back(), "  ✓ direct connect OK after 0s (vd::check_workspace_direct)");

  direct = {true};
  slept.clear();
  result = test_direct_connect(steps_, app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(slept.size(), 12u);
  EXPECT_THAT(lines_of(result.error()).back(), HasSubstr("NOT confirmed in 60s"));
}

// test-relay asks code-server's port proxy; a loopback listener plays code-server.
class RelayStepTest : public BringUpStepsTest {
 protected:
  void use_editor(std::uint16_t port) {
    base::PortConfig ports = base::get_runtime_ports();
    ports.code_server = port;
    ports.hostname = "127.0.0.1";
    base::set_runtime_ports(ports);
  }
  ~RelayStepTest() override { base::set_runtime_ports(before_); }

  base::PortConfig before_ = base::get_runtime_ports();
};

TEST_F(RelayStepTest, TheRelaysHealthThroughTheProxyPasses) {
  std::mutex mutex;
  std::vector<std::string> paths;
  int answered = 0;
  td::test::LoopbackResponder editor([&](const std::string& request) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    paths.push_back(td::test::LoopbackResponder::path_of(request));
    // Down through the first attempt, then the relay's answer.
    if (answered++ == 0) return td::test::LoopbackResponder::answer(502, "text/plain", "bad gateway");
    return td::test::LoopbackResponder::answer(200, "application/json", " {\"ok\":true} \n");
  });
  use_editor(editor.port());
  relay = {8765, 8766, false};
  const StepResult result = test_relay(steps_, app_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(lines_of(*result), ElementsAre("Testing relay via code-server proxy...",
                                             "  relay inside the workspace :8766: NOT answering after a restart",
                                             "  ✓ Relay HTTP: {\"ok\":true}",
                                             "  ✓ relay reachable; desktop file-transfer path ready"));
  EXPECT_EQ(paths.front(), "/proxy/8766/health");
}

TEST_F(RelayStepTest, ARelayThatAnswers503EveryTimeHalts) {
  td::test::LoopbackResponder editor([](const std::string&) -> std::optional<std::string> {
    return td::test::LoopbackResponder::answer(503, "text/plain", "unavailable");
  });
  use_editor(editor.port());
  const StepResult result = test_relay(steps_, app_);
  ASSERT_FALSE(result);
  const auto lines = lines_of(result.error());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "  … relay not reachable through the editor yet (status503), retrying"),
            3);
  EXPECT_EQ(slept.size(), 9u);
  EXPECT_EQ(lines[lines.size() - 2], "  relay probe: inner=up proxy=status503");
  EXPECT_EQ(lines.back(),
            "  ✗ relay not reachable through the code-server proxy, HALTING (this step is a gate, not swallowed).");
}

TEST_F(RelayStepTest, NothingOnTheEditorsPortIsRefused) {
  std::uint16_t closed = 0;
  { td::test::LoopbackResponder gone([](const std::string&) { return std::optional<std::string>(); }); closed = gone.port(); }
  use_editor(closed);
  const StepResult result = test_relay(steps_, app_);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("  relay probe: inner=up proxy=refused"));
}

}  // namespace
}  // namespace td::setup
