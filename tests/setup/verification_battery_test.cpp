// The verification battery against a scripted workspace: the exact commands and limits, each
// check's pass and fail texts, the environment repair and its log line, and the code-server check
// over real loopback HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/port_config.h"
#include "battery_workspace.h"
#include "setup/gates/verification_battery.h"
#include "setup_fixture.h"
#include "support/loopback_responder.h"

namespace td::setup {
namespace {

using testing::BatteryWorkspace;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the setup battery against a workspace whose answers a test sets beforehand, then compares
// the returned results, the recorded commands and the application log. Exec, HTTP and environment
// repair are handed to the battery from ws_, so changing a field of ws_ changes what the next run
// sees. Both check() overloads run the whole battery and pick one result by name, so commands,
// refreshes and log lines pile up across calls within a test. The last test swaps in a real HTTP
// client and points the process-wide code-server port at a local responder.
class VerificationBatteryTest : public testing::SetupTest {
 protected:
  std::vector<CheckResult> run(const VerificationBattery& battery) { return battery.verify_setup_checks(app_); }
  std::vector<CheckResult> run() { return run(battery_); }
  CheckResult check(const std::string& name) { return check(name, battery_); }
  // The whole battery runs again on each call, with its side effects, so a test that counts
  // refreshes must count its calls as well. An unknown name records a failure without stopping the
  // test and yields a default result, so the caller's comparison still runs.
  CheckResult check(const std::string& name, const VerificationBattery& battery) {
    for (auto& result : run(battery)) {
      if (result.name == name) return result;
    }
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  BatteryWorkspace ws_;
  // Must stay declared after ws_: members are built in declaration order, and this initialiser
  // calls into ws_.
  const VerificationBattery battery_{{.exec = ws_.exec(), .http = ws_.http(), .environment = ws_.environment()}, {}};
};

TEST_F(VerificationBatteryTest, AHealthyWorkspacePassesTenChecksInOrderWithTheirCommandsAndLimits) {
  const auto results = run();
  // The comparison covers order as well as content, and by_choice keeps its default here. The
  // workspace-synced detail stops in the middle of a key: it is 40 characters long, shorter than
  // the 60 its command lets through.
  const std::vector<CheckResult> expected = {
      {"machine-exec+golden", true, "execs=true golden='v31-full' (current from v27; pin v31-full)"},
      {"code-server", true, "http :" + std::to_string(base::PortConfig::load().code_server)},
      {":8821-editor-api", true, "extension control API"},
      {"velk-cli-ferrin", true, "{\"user\": {\"login\": \"ada\"}}"},
      {"claude-cli", true, "2.1.3 (Claude Code)"},
      {"workspace-env", true, "4/4 exports in ~/.bashrc"},
      {"relay", true, "velk-bridge-cli relay :8766"},
      {"workbench-seed", true, "trusted-domains + activity-bar seed (baked)"},
      {"bypass-row", true, "claudeCode.allowDangerouslySkipPermissions true (bootstrap-owned)"},
      {"workspace-synced", true, "{\"root\":{\"type\":\"branch\",\"children\":[{\"t"},
  };
  EXPECT_EQ(results, expected);

  // Nine commands serve ten checks, because code-server is asked over HTTP instead. Where a
  // command carries its own timeout, the limit beside it is larger (5 within 10, 15 within 20, 12
  // within 18), which leaves room for the inner timeout to end the command first.
  const std::vector<std::pair<std::string, std::uint64_t>> commands = {
      {"echo __EX_OK__; cat /etc/velk-golden-version 2>/dev/null", 10},
      {"timeout 5 curl -sf http://127.0.0.1:8821/health 2>/dev/null | head -c 1", 10},
      {"timeout 15 velk-cli ferrin user get 2>&1 | head -3", 20},
      {"timeout 10 claude --version 2>&1 | head -1", 15},
      {"grep -cE '^export (VELK_FERRIN_URL|VELK_TESSAREN_URL|VELK_TD_CONTROL_URL|VSCODE_PROXY_URI)=' ~/.bashrc "
       "2>/dev/null",
       10},
      {"timeout 4 curl -sf http://127.0.0.1:8766/health 2>/dev/null | head -c 1", 8},
      {"grep -c __tdAbSeed /usr/lib/code-server/lib/vscode/out/vs/code/browser/workbench/workbench.html 2>/dev/null",
       8},
      {"grep -o '\"claudeCode.allowDangerouslySkipPermissions\": *true' "
       "~/.local/share/code-server/User/settings.json 2>/dev/null | head -c 1",
       8},
      {"timeout 12 velk-cli tessaren workspace get 2>/dev/null | head -c 60", 18},
  };
  // Comparing the full list also catches an extra command, such as the listing of missing exports,
  // which has no place in a run that counts four at once.
  EXPECT_EQ(ws_.commands, commands);
  // Four exports at the first count: no repair, no log line.
  EXPECT_EQ(ws_.refreshes, 0);
  EXPECT_THAT(log_text(), Not(HasSubstr("[env] verify-setup")));
}

// One artefact wrong at a time: the check's verdict and detail.
TEST_F(VerificationBatteryTest, EachCheckFailsOnItsOwnEvidence) {
  struct Case {
    std::string label;
    // Holds a generic lambda that edits the shared workspace, so a case states just its difference
    // from the healthy one.
    std::function<void(BatteryWorkspace&)> change;
    std::string name;
    bool ok;
    std::string detail;
  };
  // The cases pin the edges of the rules. Trailing blank lines are trimmed before the version is
  // judged: "v27-lite\n  \n" reads as v27-lite and passes, while v26 falls below the minimum. A
  // ferrin answer of 100 characters is cut to 70 in the detail. For workspace-synced, "{}" is too
  // short and "null" is refused although it is longer, while the three characters "abc" are
  // enough.
  const std::vector<Case> cases = {
      {"version file missing", [](auto& w) { w.golden = ""; }, "machine-exec+golden", false,
       "execs=true golden='' (current from v27; pin v31-full)"},
      {"v26", [](auto& w) { w.golden = "v26\n"; }, "machine-exec+golden", false,
       "execs=true golden='v26' (current from v27; pin v31-full)"},
      {"v27 with blank lines after", [](auto& w) { w.golden = "v27-lite\n  \n"; }, "machine-exec+golden", true,
       "execs=true golden='v27-lite' (current from v27; pin v31-full)"},
      {"ferrin error member", [](auto& w) { w.ferrin = "{\"error\": \"no session\"}\n"; }, "velk-cli-ferrin", false,
       "{\"error\": \"no session\"}"},
      {"ferrin 401", [](auto& w) { w.ferrin = "HTTP 401\n"; }, "velk-cli-ferrin", false, "HTTP 401"},
      {"ferrin UnAuthorized", [](auto& w) { w.ferrin = "UnAuthorized: sign in again"; }, "velk-cli-ferrin", false,
       "UnAuthorized: sign in again"},
      {"ferrin silent", [](auto& w) { w.ferrin = "\n"; }, "velk-cli-ferrin", false, ""},
      {"ferrin long", [](auto& w) { w.ferrin = std::string(100, 'u'); }, "velk-cli-ferrin", true, std::string(70, 'u')},
      {"claude not found", [](auto& w) { w.claude = "bash: line 1: claude: command not found\n"; }, "claude-cli", false,
       "bash: line 1: claude: command not found"},
      {"claude no such file", [](auto& w) { w.claude = "No such file or directory"; }, "claude-cli", false,
       "No such file or directory"},
      {"claude silent", [](auto& w) { w.claude = ""; }, "claude-cli", false, ""},
      {"editor API silent", [](auto& w) { w.editor_api = false; }, ":8821-editor-api", false, "extension control API"},
      {"relay silent", [](auto& w) { w.relay = false; }, "relay", false, "velk-bridge-cli relay :8766"},
      {"seed count 0", [](auto& w) { w.seed = "0\n"; }, "workbench-seed", false,
       "trusted-domains + activity-bar seed (baked)"},
      {"seed file missing", [](auto& w) { w.seed = ""; }, "workbench-seed", false,
       "trusted-domains + activity-bar seed (baked)"},
      {"synced null", [](auto& w) { w.synced = "null\n"; }, "workspace-synced", false, "null"},
      {"synced empty object", [](auto& w) { w.synced = "{}"; }, "workspace-synced", false, "{}"},
      {"synced three characters", [](auto& w) { w.synced = "abc"; }, "workspace-synced", true, "abc"},
      // The row's absence is the user's choice: reported, never a failure.
      {"bypass row absent", [](auto& w) { w.bypass = false; }, "bypass-row", true,
       "claudeCode.allowDangerouslySkipPermissions not set: Claude asks before it acts (the user's choice)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh workspace supplies the healthy values, so the previous case's damage does not leak
    // into this one. A case that changes a further field needs that field reset here too.
    BatteryWorkspace healthy;
    ws_.golden = healthy.golden;
    ws_.ferrin = healthy.ferrin;
    ws_.claude = healthy.claude;
    ws_.editor_api = ws_.relay = ws_.bypass = true;
    ws_.seed = healthy.seed;
    ws_.synced = healthy.synced;
    // Has to follow the resets, which would otherwise overwrite the change.
    c.change(ws_);
    const CheckResult result = check(c.name);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.detail, c.detail);
    // ws_.bypass is read after the change, so the flag is expected in the absent-row case alone
    // and must be false for the other cases, passing or failing.
    EXPECT_EQ(result.by_choice, c.name == "bypass-row" && !ws_.bypass);
  }
}

TEST_F(VerificationBatteryTest, NoMachineFailsEveryCheckButTheUsersChoice) {
  ws_.machine = false;
  // The code-server check does not go through exec, so switching the machine off would not make it
  // fail; its HTTP answer is scripted separately.
  ws_.code_server = std::unexpected(std::string("Couldn't connect to server"));
  for (const auto& result : run()) {
    // An unreadable settings file looks the same as an absent row, so bypass-row passes even with
    // no machine.
    EXPECT_EQ(result.ok, result.name == "bypass-row") << result.name;
  }
  EXPECT_EQ(check("machine-exec+golden").detail, "execs=false golden='' (current from v27; pin v31-full)");
  // The count falls to 0 when the command cannot run. In the log the brackets after
  // VSCODE_PROXY_URI are empty for the same reason: the listing that reports HOME gave nothing
  // either.
  EXPECT_EQ(check("workspace-env").detail, "0/4 exports in ~/.bashrc");
  // The failed refresh is only told in the application log.
  EXPECT_THAT(log_text(), HasSubstr("[env] verify-setup: ~/.bashrc was missing [VELK_FERRIN_URL, VELK_TESSAREN_URL, "
                                    "VELK_TD_CONTROL_URL, VSCODE_PROXY_URI ()]; rewrote the exports (Err(\"the "
                                    "workspace machine is not running\")), now 0/4, still missing [VELK_FERRIN_URL, "
                                    "VELK_TESSAREN_URL, VELK_TD_CONTROL_URL, VSCODE_PROXY_URI ()]"));
}

TEST_F(VerificationBatteryTest, MissingExportsAreRewrittenOnceAndLogged) {
  // With three exports present the last of the four names is the missing one. The battery counts
  // 3, lists what is missing, rewrites, and counts again to reach the 4/4 it reports, so the
  // verdict rests on the second count.
  ws_.exports = 3;
  EXPECT_EQ(check("workspace-env"), (CheckResult{"workspace-env", true, "4/4 exports in ~/.bashrc"}));
  EXPECT_EQ(ws_.refreshes, 1);
  EXPECT_THAT(log_text(), HasSubstr("[env] verify-setup: ~/.bashrc was missing [VSCODE_PROXY_URI (HOME=/home/velk)]; "
                                    "rewrote the exports (Ok(4)), now 4/4, still missing []"));

  // A rewrite that helps only in part still fails: 1 becomes 2, and the detail and the log both
  // give the count taken after the rewrite.
  ws_.exports = 1;
  ws_.exports_after_refresh = 2;
  EXPECT_EQ(check("workspace-env"), (CheckResult{"workspace-env", false, "2/4 exports in ~/.bashrc"}));
  EXPECT_THAT(log_text(),
              HasSubstr("now 2/4, still missing [VELK_TD_CONTROL_URL, VSCODE_PROXY_URI (HOME=/home/velk)]"));
}

TEST_F(VerificationBatteryTest, TheEnvironmentProbesReadTheirCommandsOutput) {
  ws_.exports = 2;
  EXPECT_EQ(battery_.workspace_env_count(), 2u);
  EXPECT_EQ(battery_.workspace_env_missing(), "VELK_TD_CONTROL_URL, VSCODE_PROXY_URI (HOME=/home/velk)");
  ws_.exports = 4;
  // With nothing missing the text is not empty: the HOME suffix remains after an empty list of
  // names. Completeness must therefore be judged by the count, not by testing this string for
  // emptiness.
  EXPECT_EQ(battery_.workspace_env_missing(), " (HOME=/home/velk)");
  // One command brings back both HOME and the export names, and sort -u folds an export written
  // twice into one name.
  EXPECT_EQ(ws_.commands.back().first,
            "echo HOME=$HOME; grep -oE '^export [A-Z_]+=' ~/.bashrc 2>/dev/null | sort -u | tr '\\n' ' '");
  ws_.machine = false;
  // A failed command reads as zero exports rather than as an error.
  EXPECT_EQ(battery_.workspace_env_count(), 0u);

  // The whole text must be one number that fits 32 unsigned bits. A leading plus is accepted, a
  // minus is not, and "4 4" is refused instead of being read as 4. 4294967295 is the largest value
  // that fits; one more gives no value rather than wrapping to 0. Empty text also gives no value,
  // which keeps it distinct from a real "0".
  for (const auto& [text, value] :
       std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{{"4", 4},
                                                                         {"+3", 3},
                                                                         {"0", 0},
                                                                         {"-1", std::nullopt},
                                                                         {"", std::nullopt},
                                                                         {"+", std::nullopt},
                                                                         {"4 4", std::nullopt},
                                                                         {"4294967295", 4294967295u},
                                                                         {"4294967296", std::nullopt}}) {
    EXPECT_EQ(parse_count(text), value) << text;
  }
}

// The real request: any answer below 500 passes, a 5xx or no answer fails.
TEST_F(VerificationBatteryTest, CodeServerAnswersBelow500PassOverRealHttp) {
  // The responder's handler reads this by reference at each request, so the loops below change the
  // answer without a new responder. It is declared first so that it outlives the handler.
  int status = 404;
  td::test::LoopbackResponder responder([&status](const std::string& request) -> std::optional<std::string> {
    // A request for any other path gets 400, which the check would count as a pass, so a wrong
    // path would show up in the 5xx cases below.
    if (td::test::LoopbackResponder::path_of(request) != "/")
      return td::test::LoopbackResponder::answer(400, "text/plain", "");
    return td::test::LoopbackResponder::answer(status, "text/html", "<html></html>");
  });
  const base::PortConfig before = base::get_runtime_ports();
  base::PortConfig ports = before;
  ports.code_server = responder.port();
  base::set_runtime_ports(ports);
  // The runtime ports are shared by the whole process, so they are put back on scope exit, however
  // the test ends. Being declared after the responder, this runs before the responder is
  // destroyed.
  struct Restore {
    base::PortConfig ports;
    ~Restore() { base::set_runtime_ports(ports); }
  } restore{before};

  // The real request, in place of the scripted answer.
  const VerificationBattery battery({.exec = ws_.exec(), .http = net::HttpClient{}, .environment = ws_.environment()},
                                    {.code_server_request = std::chrono::milliseconds(3000)});
  // The expected detail names the responder's own port, which shows that the check took its port
  // from the runtime configuration.
  const std::string detail = "http :" + std::to_string(responder.port());
  // 499 here and 500 in the next loop sit on either side of the limit. The other checks still run
  // against the scripted workspace during these calls.
  for (const int code : {200, 302, 404, 499}) {
    status = code;
    EXPECT_EQ(check("code-server", battery), (CheckResult{"code-server", true, detail})) << code;
  }
  for (const int code : {500, 503}) {
    status = code;
    EXPECT_EQ(check("code-server", battery), (CheckResult{"code-server", false, detail})) << code;
  }
}

}  // namespace
}  // namespace td::setup
