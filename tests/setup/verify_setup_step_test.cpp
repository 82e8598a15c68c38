// The verify-setup step over a scripted workspace: the line per check, the one network heal, the
// kept-off excuse from the networking ledger, the network probe and the FAILED line; and the step
// run from a queued trigger with no machine at all.

#include <chrono>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "workspace/test_runner.h"
#include "battery_workspace.h"
#include "cloud/wslconfig_ledger.h"
#include "setup/cascade/step_runner.h"
#include "setup/gates/verification_battery.h"
#include "setup/launch/trigger_watcher.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/scripts.h"
#include "setup/steps/setup_steps.h"
#include "setup/steps/verify_setup_step.h"
#include "core/setup/store/step_store.h"
#include "setup_fixture.h"
#include "step_lines.h"
#include "support/test_clock.h"
#include "core/workspace/exec/runtime_exec.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using testing::BatteryWorkspace;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::lines_of;
using ::testing::Not;

// Drives verify_setup over a workspace whose answers each test sets, and checks the printed lines,
// the number of heals and the commands sent. A run starts with one battery; if a network check
// fails and mirrored networking is not kept off, the network is healed once, the battery runs
// again, and a probe follows when the failure stays. With networking kept off, those failures
// become warnings. The fixture shares one workspace and one set of steps within a test, so a
// second call starts from what the first left behind. The last test reaches the step through the
// trigger watcher instead.
constexpr const char* kTitle =
    "Final end-to-end verification: re-checking every real artifact (independent of what each step reported)...";
constexpr const char* kAllVerified = "  ✓ ALL artifacts verified, setup is genuinely complete.";
constexpr const char* kHealing = "  · the workspace cannot reach Tessaren: healing the network before giving up…";

// The count is passed as text and must agree with the names, which the step joins with a comma and
// a space in battery order.
std::string failed_line(const std::string& count, const std::string& names) {
  return "  ✗ " + count + " check(s) FAILED: " + names +
         ". Setup is NOT complete, HALTING (the catch-all gate; nothing self-reported its way past).";
}

// Members are built in the order they are declared, and that order matters: LOCALAPPDATA is
// redirected first, then the workspace and the clock exist, then steps_ takes its parts from them.
class VerifySetupStepTest : public testing::SetupTest {
 protected:
  // Some tests here turn the flag on and leave it on, so each test starts by turning it off. The
  // body runs after the members are built, so the write already happens under the redirected
  // LOCALAPPDATA.
  VerifySetupStepTest() { cloud::wslconfig_set_mirrored_kept_off(false); }

  // The healthy workspace's ten lines, with the code-server port of this process.
  static std::vector<std::string> healthy_lines() {
    return {"  ✓ machine-exec+golden: execs=true golden='v31-full' (current from v27; pin v31-full)",
            "  ✓ code-server: http :" + std::to_string(base::PortConfig::load().code_server),
            "  ✓ :8821-editor-api: extension control API",
            "  ✓ velk-cli-ferrin: {\"user\": {\"login\": \"ada\"}}",
            "  ✓ claude-cli: 2.1.3 (Claude Code)",
            "  ✓ workspace-env: 4/4 exports in ~/.bashrc",
            "  ✓ relay: velk-bridge-cli relay :8766",
            "  ✓ workbench-seed: trusted-domains + activity-bar seed (baked)",
            "  ✓ bypass-row: claudeCode.allowDangerouslySkipPermissions true (bootstrap-owned)",
            "  ✓ workspace-synced: {\"root\":{\"type\":\"branch\",\"children\":[{\"t"};
  }
  // Counts battery runs by the marker in the machine-exec command, which a battery sends once. A
  // run without a heal gives 1, a run with a heal gives 2.
  int batteries() const {
    int n = 0;
    for (const auto& [command, limit] : ws_.commands) n += command.find("__EX_OK__") != std::string::npos;
    return n;
  }
  // Recognises the probe by its wrapping: the script travels as base64 piped into bash, a form
  // none of the battery's own commands uses.
  bool probed() const {
    for (const auto& [command, limit] : ws_.commands) {
      if (command.find("base64 -d | bash") != std::string::npos) return true;
    }
    return false;
  }

  td::test::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
  BatteryWorkspace ws_;
  // The editor gates' pauses pass at once.
  td::test::TestClock clock_;
  const SetupSteps steps_{{.clock = clock_,
                           .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                           .telemetry = td::test::test_telemetry(),
                           .sign_in = td::test::test_sign_in().state,
                           .exec = ws_.exec(),
                           .http = ws_.http(),
                           .workspace = [this] {
                             // The parts start from their ordinary construction, and then the two
                             // the step acts through, the environment rewrite and the network
                             // heal, are replaced by scripted ones. The lambda is called on the
                             // spot, which is sound because ws_ is declared earlier.
                             WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
                             parts.environment = ws_.environment();
                             parts.network = ws_.network();
                             return parts;
                           }()}};
};

TEST_F(VerifySetupStepTest, EveryCheckPassingPrintsTenLinesAndTheAllVerifiedLine) {
  const StepResult result = verify_setup(steps_, app_);
  ASSERT_TRUE(result) << result.error();
  // Twelve lines in all: the title, ten checks and the closing line. The match is exact, so an
  // unexpected extra line fails too.
  std::vector<std::string> expected = {kTitle};
  for (const auto& line : healthy_lines()) expected.push_back(line);
  expected.push_back(kAllVerified);
  EXPECT_THAT(lines_of(*result), ElementsAreArray(expected));
  EXPECT_EQ(ws_.heals, 0);
  EXPECT_EQ(batteries(), 1);
  EXPECT_FALSE(emitted("install-step-progress").empty());
}

// Only the check that failed is named; the user's choice on the permission row never is.
TEST_F(VerifySetupStepTest, AFailedLocalCheckHaltsWithoutHealOrProbe) {
  ws_.claude = "bash: line 1: claude: command not found\n";
  // The missing row is added to show that it keeps its tick and stays out of the FAILED line,
  // where the count remains 1.
  ws_.bypass = false;
  const StepResult result = verify_setup(steps_, app_);
  ASSERT_FALSE(result);
  const auto lines = lines_of(result.error());
  EXPECT_EQ(lines.back(), failed_line("1", "claude-cli"));
  EXPECT_THAT(lines, ::testing::Contains("  ✗ claude-cli: bash: line 1: claude: command not found"));
  EXPECT_THAT(lines, ::testing::Contains("  ✓ bypass-row: claudeCode.allowDangerouslySkipPermissions not set: Claude "
                                         "asks before it acts (the user's choice)"));
  // claude-cli does not depend on the network, so its failure must start neither a heal nor a
  // probe.
  EXPECT_EQ(ws_.heals, 0);
  EXPECT_FALSE(probed());

  // The halt's text is the whole log, its last line the FAILED line.
  ws_.relay = false;
  // claude is still broken from the first run, so the count rises to 2 with both names listed.
  const StepResult two = verify_setup(steps_, app_);
  ASSERT_FALSE(two);
  EXPECT_EQ(lines_of(two.error()).back(), failed_line("2", "claude-cli, relay"));
}

TEST_F(VerifySetupStepTest, ANetworkFailureHealsOnceAndReportsTheProbeWhenItStays) {
  ws_.synced = "null";
  // The code is written with a capital X on purpose: the probe line is expected to carry it in
  // lower case, while the line quoting the report keeps it as given.
  ws_.heal_report = "Wsl/Service/CreateInstance: 0X80070005 access denied";
  ws_.editor_after_heal = false;
  const StepResult result = verify_setup(steps_, app_);
  ASSERT_FALSE(result);
  const auto lines = lines_of(result.error());
  // The heal's lines come before the checks, and the ten check lines appear once although two
  // batteries ran: the first battery's results are replaced, not printed. The editor's failure to
  // return is reported and does not stop the second battery.
  std::vector<std::string> expected = {kTitle, kHealing, "  · network mode recorded again",
                                       "  · the editor did not come back after the network heal"};
  auto checks = healthy_lines();
  checks.back() = "  ✗ workspace-synced: null";
  expected.insert(expected.end(), checks.begin(), checks.end());
  // The value after why= is taken from the heal's report, not from the probe's output. curl prints
  // 000 when it received no HTTP response, so ctl=000 means the control port gave no answer.
  expected.push_back("  probe: net= proxy=200 ctl=000 why=0x80070005");
  expected.push_back("  The workspace said when it started: Wsl/Service/CreateInstance: 0X80070005 access denied");
  expected.push_back(failed_line("1", "workspace-synced"));
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_EQ(ws_.heals, 1);
  // One battery finds the failure and one follows the heal; there is no third, even though the
  // failure remains.
  EXPECT_EQ(batteries(), 2);
  // The log's version of the probe line ends with the wslconfig state, where the printed line ends
  // with the error word.
  EXPECT_THAT(log_text(), HasSubstr("[verify-setup] probe: net= proxy=200 ctl=000 wslconfig=unset"));
  // The probe reaches bash whole, however many shells it passes.
  const base::PortConfig ports = base::PortConfig::load();
  // The probe is the last command because it runs after the second battery, and only once the
  // failure has outlived the heal.
  EXPECT_EQ(ws_.commands.back(),
            std::make_pair(workspace::expansion_proof(network_probe_script(ports)), std::uint64_t{20}));
  // The ports arrive as the embedded script's arguments, never in its text.
  EXPECT_EQ(network_probe_script(ports), "set -- " + std::to_string(ports.proxy) + " " + std::to_string(ports.control) +
                                             "\n" + std::string(verify_network_probe_script()));
  // The control port is the second value given to set --, so the script must read it as $2;
  // swapping the two arguments would send this request to the proxy port.
  EXPECT_THAT(std::string(verify_network_probe_script()), HasSubstr("\"http://127.0.0.1:$2/buildinfo\""));
}

TEST_F(VerifySetupStepTest, AHealThatFixesTheNetworkPassesOnTheSecondBattery) {
  // Two network checks fail at first, yet they share a single heal, and the FAILED line is built
  // from the second battery alone.
  ws_.ferrin = "{\"error\": \"connect ECONNREFUSED\"}";
  ws_.synced = "null";
  // Ferrin stays broken, the layout comes back: only ferrin is left; a silent probe failure is
  // reported as such.
  ws_.synced_after_heal = "{\"root\":{}}";
  ws_.probe = "";
  const StepResult result = verify_setup(steps_, app_);
  ASSERT_FALSE(result);
  const auto lines = lines_of(result.error());
  EXPECT_THAT(lines, ::testing::Contains("  ✓ workspace-synced: {\"root\":{}}"));
  EXPECT_THAT(lines, ::testing::Contains("  probe: "));
  EXPECT_EQ(lines.back(), failed_line("1", "velk-cli-ferrin"));
  EXPECT_EQ(ws_.heals, 1);

  // Both come back after the heal: complete.
  ws_.heals = 0;
  // Ferrin is healthy before this run begins, so the missing layout alone calls for the heal. The
  // heal counter was put back to 0, so the 1 expected below belongs to this run.
  ws_.ferrin = "{\"user\": {\"login\": \"ada\"}}";
  ws_.synced_after_heal = "{\"root\":{}}";
  const StepResult healed = verify_setup(steps_, app_);
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(lines_of(*healed).back(), kAllVerified);
  EXPECT_EQ(ws_.heals, 1);
}

TEST_F(VerifySetupStepTest, KeptOffExcusesOnlyTheNetworkChecksWithoutAHeal) {
  cloud::wslconfig_set_mirrored_kept_off(true);
  ws_.synced = "null";
  // An empty answer leaves an empty detail, which is why the warning line below has two spaces
  // after the colon.
  ws_.ferrin = "";
  const StepResult result = verify_setup(steps_, app_);
  // Both network checks failed, yet the step succeeds, because excused failures are left out of
  // the verdict.
  ASSERT_TRUE(result) << result.error();
  const auto lines = lines_of(*result);
  EXPECT_THAT(lines,
              ::testing::Contains("  ⚠ velk-cli-ferrin:  (needs mirrored networking, which you chose to keep off)"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "  ⚠ workspace-synced: null (needs mirrored networking, which you chose to keep off)"));
  // This warning takes the place of the all-verified line and names the excused checks in battery
  // order.
  EXPECT_EQ(
      lines.back(),
      "  ⚠ setup is complete with mirrored networking off, as you chose: velk-cli-ferrin, workspace-synced cannot "
      "work until it is on, and your AIs cannot finish signing in (the copy/paste code sign-in may still work).");
  EXPECT_EQ(ws_.heals, 0);
  EXPECT_FALSE(probed());

  // Another failure beside them still halts, naming only itself.
  ws_.relay = false;
  const StepResult halted = verify_setup(steps_, app_);
  ASSERT_FALSE(halted);
  // The two excused checks are still failing here, but they add nothing to the count or the names.
  EXPECT_EQ(lines_of(halted.error()).back(), failed_line("1", "relay"));
  EXPECT_FALSE(probed());
}

// The result is empty for an empty report and "said" for a report without a usable code. A code
// needs at least one hex digit after 0x and may not start inside a word: "e0x12" does not count,
// while one after a space, "=" or "/" does. The first code wins and comes back in lower case, so
// "0X8007ABCD then 0x1" gives 0x8007abcd.
TEST(HealErrorWord, TakesTheFirstHexCodeOfTheReport) {
  for (const auto& [report, word] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"nothing to see", "said"},
                                                        {"Error: 0X8007ABCD then 0x1", "0x8007abcd"},
                                                        {"code=0x1 other", "0x1"},
                                                        {"0x alone", "said"},
                                                        {"e0x12 inside a word", "said"},
                                                        {"Wsl/0x80370102/HCS", "0x80370102"}}) {
    EXPECT_EQ(heal_error_word(report), word) << report;
  }
}

// With no workspace machine and mirrored networking kept off, the queued step stores a failure
// whose FAILED line names neither the excused network checks nor the permission row.
TEST_F(VerifySetupStepTest, AQueuedRunWithNoMachineStoresTheFailure) {
  cloud::wslconfig_set_mirrored_kept_off(true);
  ws_.machine = false;
  // Set apart from the machine because the code-server check goes over HTTP and would otherwise
  // still pass, leaving six names in the FAILED line instead of seven.
  ws_.code_server = std::unexpected(std::string("Couldn't connect to server"));
  const StepTable steps = std::make_shared<const StepBodies>(steps_.bodies());

  // The request goes in as the trigger file the watcher reads, so this covers the way from the
  // file to the step store rather than a direct call to verify_setup.
  write("setup-trigger-backend.json",
        nlohmann::json{{"action", "run_step"}, {"step_id", "verify-setup"}, {"ts", std::time(nullptr)}}.dump());
  TriggerWatcherState state;
  TriggerOptions timing;
  timing.tick = std::chrono::milliseconds(10);
  // Runs a single tick and waits for its coroutine to end, so the store is read after the step has
  // finished.
  boost::asio::co_spawn(base::task_executor(), trigger_tick(app_, state, timing, {.clock = base::system_clock(), .cascade = {}, .steps = steps}), boost::asio::use_future).get();

  const auto stored = step_state_snapshot("verify-setup");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, StepStatus::failed);
  // The store keeps the halt's whole text, so the lines for the excused checks can be read from it
  // along with the FAILED line.
  const auto lines = lines_of(stored->output);
  EXPECT_THAT(lines,
              ::testing::Contains("  ⚠ workspace-synced:  (needs mirrored networking, which you chose to keep off)"));
  EXPECT_THAT(lines,
              ::testing::Contains("  ⚠ velk-cli-ferrin:  (needs mirrored networking, which you chose to keep off)"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("  ✓ bypass-row: ")));
  // Seven is the ten checks less the two excused network checks and the permission row, which
  // passes when absent.
  EXPECT_EQ(lines.back(), failed_line("7",
                                      "machine-exec+golden, code-server, :8821-editor-api, claude-cli, "
                                      "workspace-env, relay, workbench-seed"));
  EXPECT_EQ(ws_.heals, 0);
  EXPECT_FALSE(probed());
}

}  // namespace
}  // namespace td::setup
