// The networking mode, the environment refresh and the code-server updates against a scripted
// machine (the fake root helper answering by rules), with the pieces that need no machine (the
// derived environment, the version order, the poller's schedule) as tables.

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/host_shim.h"
#include "base/port_config.h"
#include "base/utf8.h"
#include "control/loopback_preflight.h"
#include "services_surroundings.h"
#include "support/test_clock.h"
#include "shell/recording_app_shell.h"
#include "core/telemetry/telemetry.h"
#include "wiki_standin.h"
#include "workspace/code_server/code_server_updates.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"
#include "workspace/network/scripts.h"
#include "workspace/runtime/write_check.h"
#include "workspace/handed_runner.h"
#include "workspace/test_runner.h"
#include "core/workspace/exec/workspace_script.h"
#include "support/fresh_reload_limit.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::eventually;
using testing::ScriptedMachine;
using testing::write_file;
namespace fs = std::filesystem;

std::vector<std::string> step_lines;
void step_line(const std::string& line) { step_lines.push_back(line); }

// The value of NAME='...' in a decoded script, base64-decoded.
std::string sent_value(const std::string& script, const std::string& name) {
  const std::string key = name + "='";
  const size_t at = script.find(key);
  if (at == std::string::npos) return "(absent)";
  const size_t end = script.find('\'', at + key.size());
  auto decoded = base::run({.argv = {"bash", "-c", "printf '%s' \"$0\" | base64 -d",
                                     script.substr(at + key.size(), end - at - key.size())}});
  return decoded ? decoded->out : "(undecodable)";
}

std::string raw_value(const std::string& script, const std::string& name) {
  const std::string key = name + "='";
  const size_t at = script.find(key);
  if (at == std::string::npos) return "(absent)";
  return script.substr(at + key.size(), script.find('\'', at + key.size()) - at - key.size());
}

// ---- Networking mode ----

TEST(NetworkingMode, TheHelpersAnswerIsFilteredToWhatItSaysAboutTheMode) {
  struct Case {
    std::string out, err;
    std::string reason;
    std::string logged;  // after "[net] WSL at start: "
  };
  const std::vector<Case> cases = {
      {"mirrored\n", "", "mirrored", "mirrored"},
      // Kept lines keep their case; only the filter compares lower-case.
      {"nat\n",
       "wsl: Mirrored networking mode is not supported, Falling Back to NAT.\nError code: Wsl/Service/0x8007054f\n",
       "wsl: Mirrored networking mode is not supported, Falling Back to NAT. | Error code: Wsl/Service/0x8007054f",
       "wsl: Mirrored networking mode is not supported, Falling Back to NAT. | Error code: Wsl/Service/0x8007054f"},
      // Nothing matches: the log shows the trimmed text, the reason is empty.
      // (the log writes the line break as \n)
      {"  nat\nvirtioproxy  \n", "", "", "nat\\nvirtioproxy"},
      {std::string("mir\0rored\n", 10), "", "mirrored", "mirrored"},
  };
  for (const auto& c : cases) {
    ScriptedMachine m;
    ManagementRunner& runner = testing::new_quiet_runner();
    m.rules("if on wslinfo; then printf '%s' " + base::shell_quote(c.out) + "; printf '%s' " +
            base::shell_quote(c.err) + " >&2; fi\n");
    EXPECT_EQ(mirrored_fallback_reason(runner, m.waits()), c.reason) << c.out;
    EXPECT_NE(m.env().log().find("[net] WSL at start: " + c.logged + "\n"), std::string::npos) << m.env().log();
    EXPECT_EQ(m.calls(), std::vector<std::string>{"-d Velk-Workspace -e wslinfo --networking-mode"});
  }
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  m.rules("if on wslinfo; then printf 'x%.0s' {1..400}; echo ' mirrored'; fi\n");
  EXPECT_EQ(base::utf8_length(mirrored_fallback_reason(runner, m.waits())), 300u);
}

TEST(NetworkingMode, AQueryThatTimesOutSaysNothingAndFreesTheLock) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  ServiceWaits::Options options = m.waits().options();
  options.net_mode_query_limit = 300ms;
  const ServiceWaits waits({.clock = testing::skipping_clock()}, options);
  m.rules("sleep 5\n");
  EXPECT_EQ(mirrored_fallback_reason(runner, waits), "");
  EXPECT_EQ(m.env().log().find("[net]"), std::string::npos);
  std::atomic<bool> locked{false};
  std::thread other([&] {
    auto guard = *wait_command_turn();
    locked = true;
  });
  EXPECT_TRUE(eventually([&] { return locked.load(); }));
  other.join();
}

TEST(NetworkingMode, TheHealRecordsTheSameModeEveryTime) {
  ScriptedMachine m;
  base::set_live_wsl_net_mode("NAT");
  base::set_ipv6_blocks_mirrored(true);
  telemetry::set_net_mode("nat");
  step_lines.clear();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(heal_workspace_to_host(step_line), "");
    EXPECT_EQ(base::live_wsl_net_mode(), "mirrored");
    EXPECT_EQ(telemetry::net_mode(), "mirrored");
    EXPECT_FALSE(base::ipv6_blocks_mirrored_flag());
  }
  EXPECT_TRUE(step_lines.empty());
  EXPECT_TRUE(m.calls().empty());
}

TEST(NetworkingMode, TheLoopbackProofTellsItsVerdictInTheStepLog) {
  const std::string no_setting =
      "  · the workspace shares this computer's network, so there is no network setting to change; continuing (the "
      "sign-in check reports the same diagnosis when it matters)";
  struct Case {
    std::optional<control::LoopbackPreflightResult> preflight;  // none: the seam as this build has it
    LoopbackOutcome outcome;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {control::LoopbackPreflightResult{}, LoopbackOutcome::proven,
       {"  ✓ loopback PROVEN: this computer reached a listener bound inside the workspace (the only test that "
        "counts)"}},
      {std::unexpected(nlohmann::json{{"cause", "firewall"}, {"loopback_blocked", true}}), LoopbackOutcome::unproven,
       {"  ✗ loopback probe FAILED (cause: firewall)", no_setting}},
      {std::unexpected(nlohmann::json{{"cause", 5}}), LoopbackOutcome::unproven,
       {"  ✗ loopback probe FAILED (cause: unknown)", no_setting}},
      {std::unexpected(nlohmann::json("refused")), LoopbackOutcome::unproven,
       {"  ✗ loopback probe FAILED (cause: unknown)", no_setting}},
      {std::nullopt, LoopbackOutcome::unproven, {"  ✗ loopback probe FAILED (cause: not_available)", no_setting}},
  };
  for (const auto& c : cases) {
    std::optional<base::ScopedInstall<control::LoopbackPreflight>> stand_in;
    if (c.preflight) {
      stand_in.emplace(control::loopback_preflight(),
                       control::LoopbackPreflight{.run = [r = *c.preflight] { return r; }});
    }
    step_lines.clear();
    EXPECT_EQ(ensure_mirrored_networking_active(step_line), c.outcome);
    EXPECT_EQ(step_lines, c.lines);
  }
}

TEST(NetworkingMode, TheApprovedRestartStopsTheMachineAndForgetsWhoHeldItBack) {
  ScriptedMachine m;
  ManagementRunner& runner = testing::new_quiet_runner();
  m.env().machine_manager(false);
  // The automatic repair's decision: another machine runs, so the workspace was not stopped.
  m.rules("if on '-l -v'; then printf '  NAME            STATE           VERSION\\n* Velk-Workspace  Running  2\\n  "
          "other  Running  2\\n'; fi\n");
  ASSERT_FALSE(full_wsl_restart_if_alone(runner, m.waits(), step_line));
  ASSERT_EQ(restart_deferred_for(), std::vector<std::string>{"other"});

  full_wsl_restart_user_approved(runner, m.waits());
  EXPECT_NE(m.env().log().find("(stops the Velk-Workspace machine only) (the user approved stopping: other)\n"),
            std::string::npos)
      << m.env().log();
  EXPECT_EQ(m.calls().back(), "--shutdown");
  EXPECT_TRUE(restart_deferred_for().empty());

  full_wsl_restart_user_approved(runner, m.waits());
  EXPECT_NE(m.env().log().find("(the user approved stopping: )\n"), std::string::npos) << m.env().log();
  EXPECT_EQ(m.calls_with("--shutdown"), 2u);
}

// ---- Environment refresh ----

TEST(EnvironmentRefresh, TheBlockIsDerivedFromThePorts) {
  const EnvironmentBlock block =
      environment_block(base::PortConfig::defaults(), "mirrored", "https://open-vsx.org", "127.0.0.1");
  EXPECT_EQ(block.ports_json,
            R"({"hostname":"127.0.0.1","control":47084,"proxy":47083,"cdp":47085,"code_server":7380})");
  EXPECT_EQ(block.exports,
            "export VELK_FERRIN_URL=http://127.0.0.1:47083\n"
            "export VELK_TESSAREN_URL=http://127.0.0.1:47083\n"
            "export VELK_TD_CONTROL_URL=http://127.0.0.1:47084\n"
            "export VSCODE_PROXY_URI=http://{{port}}.localhost:47083/\n"
            "export VELK_DESKTOP_MODE=local\n"
            "export VELK_WSL_NETWORKING=mirrored\n"
            "export VELK_SHARED_LOCALHOST=1");
  EXPECT_EQ(block.dropin,
            "[Service]\n"
            "Environment=VELK_FERRIN_URL=http://127.0.0.1:47083\n"
            "Environment=VELK_TESSAREN_URL=http://127.0.0.1:47083\n"
            "Environment=VELK_TD_CONTROL_URL=http://127.0.0.1:47084\n"
            "Environment=VSCODE_PROXY_URI=http://{{port}}.localhost:47083/\n"
            "Environment='EXTENSIONS_GALLERY={\"serviceUrl\":\"http://127.0.0.1:47084/gallery\",\"itemUrl\":"
            "\"https://open-vsx.org/vscode/item\",\"resourceUrlTemplate\":\"https://open-vsx.org/vscode/unpkg/"
            "{publisher}/{name}/{version}/{path}\"}'\n"
            "Environment=VELK_DESKTOP_MODE=local\n"
            "Environment=VELK_WSL_NETWORKING=mirrored\n"
            "Environment=VELK_SHARED_LOCALHOST=1\n");
  EXPECT_EQ(block.control_url, "http://127.0.0.1:47084");
  EXPECT_EQ(block.proxy_url, "http://127.0.0.1:47083");

  base::PortConfig moved = base::PortConfig::defaults();
  moved.proxy = 51000;
  const EnvironmentBlock other = environment_block(moved, "nat", "https://open-vsx.org", "172.20.0.1");
  EXPECT_NE(other.exports.find("export VELK_SHARED_LOCALHOST=0"), std::string::npos);
  EXPECT_NE(other.dropin.find("Environment=VSCODE_PROXY_URI=http://{{port}}.localhost:51000/\n"), std::string::npos);
  EXPECT_TRUE(other.ports_json.starts_with(R"({"hostname":"172.20.0.1",)"));
}

TEST(EnvironmentRefresh, TheOutputsMarkersAreLoggedAndItsLastLineCounted) {
  struct Case {
    std::string output;
    std::uint32_t count;
    bool restarted;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"4\n", 4, false, {}},
      {"noise\n+4\n\n  \n", 4, false, {}},
      {"OOM-DROPIN\nOOM-LIVE\n", 0, false, {"[env] code-server OOM priority set to -900 (drop-in true, live true)"}},
      {"OOM-LIVE\n4", 4, false, {"[env] code-server OOM priority set to -900 (drop-in false, live true)"}},
      {"DROPIN-UPDATED\n4\n", 4, true,
       {"[env] code-server systemd env drop-in updated (proxy :47083) — service restarted so child shells inherit"}},
      {"BIND-LOCALHOST\n3\n", 3, true,
       {"[env] code-server moved from 0.0.0.0 to 127.0.0.1 (localhost only) and restarted"}},
      {"4x\n", 0, false, {}},
      {"-4\n", 0, false, {}},
      {"99999999999\n", 0, false, {}},
      {"", 0, false, {}},
  };
  for (const auto& c : cases) {
    ScriptedMachine m;
    (void)take_dropin_restart();
    EXPECT_EQ(read_refresh_output(c.output, 47083), c.count) << c.output;
    EXPECT_EQ(take_dropin_restart(), c.restarted) << c.output;
    EXPECT_FALSE(take_dropin_restart());
    const std::string log = m.env().log();
    EXPECT_EQ(count_of(log, "[env]"), c.logged.size()) << log;
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

TEST(EnvironmentRefresh, TheScriptGetsEveryValueAsDataAndTheCountComesBack) {
  ScriptedMachine m;
  base::set_live_wsl_net_mode("");
  telemetry::set_net_mode("");
  m.rules("if on TD_EXPORTS=; then echo DROPIN-UPDATED; echo 4; fi\n");
  base::PortConfig ports = base::PortConfig::defaults();
  ports.proxy = 51000;

  auto count = refresh_distro_env(ports);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4u);
  EXPECT_TRUE(take_dropin_restart());
  EXPECT_FALSE(take_dropin_restart());
  EXPECT_EQ(base::live_wsl_net_mode(), "mirrored");
  EXPECT_EQ(telemetry::net_mode(), "mirrored");
  EXPECT_EQ(workspace_host_url(8080), "http://127.0.0.1:8080");

  ASSERT_EQ(m.seen_with("TD_EXPORTS="), 1u);
  const std::string script = m.seen().back();
  const EnvironmentBlock block = environment_block(ports, "mirrored", "https://open-vsx.org", "127.0.0.1");
  EXPECT_EQ(sent_value(script, "TD_EXPORTS"), block.exports);
  EXPECT_EQ(sent_value(script, "TD_DROPIN"), block.dropin);
  EXPECT_EQ(sent_value(script, "TD_PORTS_JSON"), block.ports_json);
  EXPECT_EQ(sent_value(script, "TD_CONTROL_URL"), "http://127.0.0.1:47084");
  EXPECT_EQ(sent_value(script, "TD_PROXY_URL"), "http://127.0.0.1:51000");
  EXPECT_NE(sent_value(script, "TD_OOM_PRELOAD").find("syncBuiltinESMExports"), std::string::npos);
  EXPECT_EQ(raw_value(script, "TD_BIND_FIX"), "1");
  // The command line carries the script encoded; no value appears in it as text.
  EXPECT_EQ(m.calls().back().find("51000"), std::string::npos);

  // While the cascade owns the editor its bind address is left alone.
  base::set_cascade_active(true);
  ASSERT_TRUE(refresh_distro_env(ports));
  base::set_cascade_active(false);
  EXPECT_EQ(raw_value(m.seen().back(), "TD_BIND_FIX"), "");

  // A machine that cannot run the script: nothing logged, nothing restarted, count 0.
  (void)take_dropin_restart();
  m.rules("echo 'no machine' >&2; exit 1\n");
  const size_t at = m.env().log().size();
  auto none = refresh_distro_env(ports);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(take_dropin_restart());
  EXPECT_EQ(m.env().log().find("[env]", at), std::string::npos);
}

TEST(EnvironmentRefresh, TheRegistrySettingMustBeAPlainHttpsUrl) {
  ScriptedMachine m;
  fs::create_directories(m.env().appdata());
  EXPECT_EQ(extension_registry_base(), "https://open-vsx.org");
  for (const std::string bad : {"http://open-vsx.example", "https://a.example/'x", "https://a.example/\"x",
                                "https://a.example/\\x", "https://a example", "https://"}) {
    write_file(m.env().appdata() / "extension-registry.json", nlohmann::json{{"base_url", bad}}.dump());
    const size_t at = m.env().log().size();
    EXPECT_EQ(extension_registry_base(), "https://open-vsx.org") << bad;
    EXPECT_NE(m.env().log().find("names an extension registry that is not a plain https URL; using "
                                 "https://open-vsx.org",
                                 at),
              std::string::npos)
        << bad;
  }
  write_file(m.env().appdata() / "extension-registry.json", R"({"base_url": 7})");
  EXPECT_EQ(extension_registry_base(), "https://open-vsx.org");
  write_file(m.env().appdata() / "extension-registry.json", R"({"base_url": "https://registry.example/"})");
  EXPECT_EQ(extension_registry_base(), "https://registry.example");
  m.rules("if on TD_EXPORTS=; then echo 4; fi\n");
  ASSERT_TRUE(refresh_distro_env(base::PortConfig::defaults()));
  EXPECT_NE(sent_value(m.seen().back(), "TD_DROPIN").find("\"itemUrl\":\"https://registry.example/vscode/item\""),
            std::string::npos);
}

// The preload code-server loads: run in a plain Node.js with the /proc reads and writes it makes
// answered by a stand-in (no host lets a test lower a score freely), an ES module starting the
// children the way the editor's server does.
TEST(EnvironmentRefresh, ThePreloadResetsTheHostsCodeServerStartsAndNothingElse) {
  if (!fs::exists("/usr/bin/node")) {
    if (std::getenv("CI")) FAIL() << "needs Node.js";
    GTEST_SKIP() << "needs Node.js";
  }
  testing::WorkspaceEnv env;
  const fs::path dir = env.root();
  write_file(dir / "td-oom-reset.cjs", std::string(scripts::td_oom_reset()));
  write_file(dir / "proc.cjs", R"(
const fs = require('fs');
const score = /^\/proc\/(\d+)\/oom_score_adj$/;
const read = fs.readFileSync, write = fs.writeFileSync;
fs.readFileSync = function (file, ...rest) {
  return typeof file === 'string' && score.test(file) ? process.env.TD_SCORE + '\n' : read.call(this, file, ...rest);
};
fs.writeFileSync = function (file, data, ...rest) {
  if (typeof file === 'string' && score.test(file)) return console.log(`RESET ${file.match(score)[1]} ${data}`);
  return write.call(this, file, data, ...rest);
};
)");
  write_file(dir / "child.js", "");
  write_file(dir / "server.mjs", R"(
import { fork, spawn } from 'child_process';
import * as cp from 'child_process';
const started = [
  ['extensionHost', spawn('/bin/true', ['--type=extensionHost', '--transformURIs'])],
  ['ptyHost', fork(process.argv[2], ['--type=ptyHost', '--logsPath', '/tmp'], { silent: true })],
  ['other', cp.spawn('/bin/true', ['--type=fileWatcher'])],
  ['named', spawn('/bin/echo', ['--type=extensionHost'], {})],
];
for (const [name, child] of started) console.log(`CHILD ${name} ${child.pid}`);
)");
  auto run = [&](const std::string& score) {
    auto ran = base::run({.argv = {"/usr/bin/node", "--require", (dir / "proc.cjs").string(), "--require",
                                   (dir / "td-oom-reset.cjs").string(), (dir / "server.mjs").string(),
                                   (dir / "child.js").string()},
                          .env = {{"TD_SCORE", score}}},
                         30s);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    return ran ? ran->out : std::string();
  };
  std::map<std::string, std::string> pid;
  std::set<std::string> reset;
  for (const auto& line : testing::lines(run("-900"))) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "CHILD") pid[a] = b;
    if (kind == "RESET") {
      EXPECT_EQ(b, "0") << line;
      reset.insert(a);
    }
  }
  EXPECT_EQ(reset, (std::set<std::string>{pid["extensionHost"], pid["ptyHost"], pid["named"]}));
  EXPECT_EQ(run("0").find("RESET"), std::string::npos);
  EXPECT_EQ(run("300").find("RESET"), std::string::npos);
}

// ---- Code-server updates ----

TEST(CodeServerUpdates, VersionsCompareAsNumbersPartByPart) {
  struct Case {
    std::string a, b;
    bool less;
  };
  for (const auto& c : std::vector<Case>{
           {"4.99.4", "4.100.0", true},
           {"4.100.0", "4.99.4", false},
           {"4.100.0", "4.100", false},
           {"4.100", "4.100.0", false},
           {"1.2", "1.2.1", true},
           {"1.9", "1.10", true},
           {"2", "2.0.0", false},
           {"3-rc1", "30", false},  // 3-rc1 reads 31
           {"3-rc1", "32", true},
           {"none", "0", false},
           {"", "0.0.1", true},
           {"99999999999999999999999", "1", true},  // an overflowing part reads 0
       }) {
    EXPECT_EQ(wsl_updates::version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

TEST(CodeServerUpdates, ThePollerChecksEvery90SecondsForTwentyMinutesThenEveryHalfHour) {
  const wsl_updates::PollerOptions timing;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds elapsed = timing.first;
  while (elapsed < 2h) {
    waits.push_back(wsl_updates::next_poll_wait(elapsed, timing));
    elapsed += waits.back();
  }
  // 60 s, then 90 s while under 1200 s: 60 + 13 * 90 = 1230.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 90s), 13);
  EXPECT_EQ(waits[13], 1800s);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 1800s), static_cast<long>(waits.size()) - 13);
}

// A registered machine whose code-server reports the version in the file "version" of the helper's
// folder; installing the package the manifest names writes the new version there.
struct UpdatesMachine {
  ScriptedMachine m;
  // What an update is applied through: the machine's own runner.
  ManagementRunner& runner = testing::new_quiet_runner();
  std::shared_ptr<shell::RecordingAppShell> app = std::make_shared<shell::RecordingAppShell>();
  std::string setup_state = "complete";
  base::ScopedInstall<wsl_updates::SetupStateProbe> probe{
      wsl_updates::setup_state_probe(),
      wsl_updates::SetupStateProbe{.state = [this]() -> std::optional<std::string> { return setup_state; }}};

  explicit UpdatesMachine(const std::string& version, const std::string& install_rule = "") {
    m.env().machine_manager(true, "Velk-Workspace", "running");
    fs::create_directories(m.env().appdata());
    write_file(m.env().helper_dir() / "version", version);
    m.rules("if on 'code-server --version'; then cat \"$dir/version\"; exit 0; fi\n"
            "if on 'TD_SHA256='; then " + (install_rule.empty() ? "echo INSTALLED" : install_rule) + "; exit 0; fi\n");
    wsl_updates::reset_install_attempt();
    td::test::fresh_reload_limit();
  }
  void installs_version(const std::string& version) {
    m.rules("if on 'code-server --version'; then cat \"$dir/version\"; exit 0; fi\n"
            "if on 'TD_SHA256='; then echo " + version + " > \"$dir/version\"; echo INSTALLED; exit 0; fi\n");
  }
  void snapshot(const std::string& version) {
    write_file(m.env().appdata() / "code-server-activated.json", nlohmann::json{{"version", version}}.dump());
  }
  std::string snapshot_text() { return testing::read_file(m.env().appdata() / "code-server-activated.json"); }
  std::vector<shell::RecordingAppShell::Call> banners() const {
    std::vector<shell::RecordingAppShell::Call> out;
    for (const auto& c : app->calls_of("emit")) {
      if (c.event == "workspace-update-available") out.push_back(c);
    }
    return out;
  }
};

TEST(CodeServerUpdates, TheCheckRecordsTheFirstVersionAndOffersANewerOneOnceSetUpIsComplete) {
  UpdatesMachine w("4.96.4");
  wsl_updates::run_check(w.app);
  EXPECT_EQ(w.snapshot_text(), R"({"version":"4.96.4"})");
  EXPECT_TRUE(w.banners().empty());
  wsl_updates::run_check(w.app);
  EXPECT_TRUE(w.banners().empty());

  write_file(w.m.env().helper_dir() / "version", "4.96.5\n");
  w.setup_state = "in-progress";
  wsl_updates::run_check(w.app);
  EXPECT_TRUE(w.banners().empty());

  w.setup_state = "complete";
  wsl_updates::run_check(w.app);
  wsl_updates::run_check(w.app);
  const auto banners = w.banners();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].payload, (nlohmann::json{{"message", "code-server has an update (4.96.4 → 4.96.5), click to "
                                                            "reload"},
                                                {"reasons", {"code-server"}}}));
  EXPECT_NE(w.m.env().log().find("[wsl-updates] code-server has an update (4.96.4 → 4.96.5), click to reload"),
            std::string::npos);
  EXPECT_EQ(w.snapshot_text(), R"({"version":"4.96.4"})");

  // While the machine boots, nothing is asked at all.
  set_distro_boot_in_progress(true);
  const size_t calls = w.m.calls().size();
  wsl_updates::run_check(w.app);
  set_distro_boot_in_progress(false);
  EXPECT_EQ(w.m.calls().size(), calls);
  EXPECT_EQ(w.banners().size(), 2u);
}

TEST(CodeServerUpdates, ApplyRestartsReloadsAndRecordsOnlyAfterARestartThatWorked) {
  UpdatesMachine w("4.96.5");
  w.snapshot("4.96.4");
  w.m.rules("if on 'ps -p 1'; then echo systemd; exit 0; fi\n"
            "if on 'code-server --version'; then echo 4.96.5; exit 0; fi\n");
  wsl_updates::apply(w.runner, w.m.waits(), w.app);
  std::string log = w.m.env().log();
  EXPECT_NE(log.find("[wsl-updates] code-server restarted to activate its update"), std::string::npos) << log;
  EXPECT_NE(log.find("[wsl-updates] applied (snapshot refreshed)"), std::string::npos) << log;
  EXPECT_EQ(w.m.seen_with("systemctl restart code-server.service"), 1u);
  EXPECT_EQ(w.snapshot_text(), R"({"version":"4.96.5"})");
  ASSERT_EQ(w.app->calls_of("emit").size(), 1u);
  EXPECT_EQ(w.app->calls_of("emit")[0].event, "reload-vscode-iframe");
  EXPECT_EQ(w.app->calls_of("emit")[0].payload, nlohmann::json::object());
  // A second apply within 45 s restarts but does not reload the editor again.
  wsl_updates::apply(w.runner, w.m.waits(), w.app);
  EXPECT_EQ(w.app->calls_of("emit").size(), 1u);

  // code-server cannot be brought back (its unit never comes up): the banner stays pending.
  UpdatesMachine failing("4.96.5");
  failing.snapshot("4.96.4");
  failing.m.rules(
      "if on 'ps -p 1'; then n=$(cat \"$dir/ps\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$dir/ps\";"
      " [ \"$n\" = 0 ] && echo init || echo systemd; exit 0; fi\n"
      "if on 'UNIT_B64='; then echo UNIT_CHANGED; exit 0; fi\n"
      "if on 'command -v systemctl'; then echo YES; exit 0; fi\n"
      "if on 'systemctl is-active code-server.service'; then echo activating; exit 0; fi\n"
      "if on 'code-server --version'; then echo 4.96.5; exit 0; fi\n");
  wsl_updates::apply(failing.runner, failing.m.waits(), failing.app);
  log = failing.m.env().log();
  EXPECT_NE(log.find("[wsl-updates] code-server restart failed: code-server.service did not become active under "
                     "systemd"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("applied (snapshot refreshed)"), std::string::npos);
  EXPECT_EQ(failing.snapshot_text(), R"({"version":"4.96.4"})");
  wsl_updates::run_check(failing.app);
  EXPECT_EQ(failing.banners().size(), 1u);
}

TEST(CodeServerUpdates, AManifestIsInstalledOnlyWhenValidNewerAndNotTriedBefore) {
  UpdatesMachine w("4.96.4");
  const std::string url = "https://wiki.example/files/code-server.deb";
  const std::string sha(64, 'a');
  struct Bad {
    nlohmann::json manifest;
    std::string line;
  };
  for (const auto& bad : std::vector<Bad>{
           {{{"version", 4}, {"deb_url", url}, {"sha256", sha}}, "code-server manifest malformed, ignoring: "},
           {{{"version", "4.96.5"}, {"deb_url", url}}, "code-server manifest malformed, ignoring: "},
           {{{"version", "4.96.5"}, {"deb_url", url}, {"sha256", sha.substr(1)}},
            "code-server manifest failed validation (ver_ok=true sha_ok=false url_ok=true), ignoring"},
           {{{"version", "4.96.5"}, {"deb_url", "http://wiki.example/x.deb"}, {"sha256", sha}},
            "code-server manifest failed validation (ver_ok=true sha_ok=true url_ok=false), ignoring"},
           {{{"version", "4.96.5"}, {"deb_url", url + "'x"}, {"sha256", sha}},
            "code-server manifest failed validation (ver_ok=true sha_ok=true url_ok=false), ignoring"},
           {{{"version", "4.96.5"}, {"deb_url", url + " x"}, {"sha256", sha}},
            "code-server manifest failed validation (ver_ok=true sha_ok=true url_ok=false), ignoring"},
           {{{"version", "4.96.5-rc1"}, {"deb_url", url}, {"sha256", sha}},
            "code-server manifest failed validation (ver_ok=false sha_ok=true url_ok=true), ignoring"},
       }) {
    const size_t at = w.m.env().log().size();
    wsl_updates::maybe_install_from_manifest(w.m.waits(), bad.manifest);
    EXPECT_NE(w.m.env().log().find("[wsl-updates] " + bad.line, at), std::string::npos)
        << bad.manifest.dump() << "\n"
        << w.m.env().log();
  }
  // Not newer: nothing is tried.
  wsl_updates::maybe_install_from_manifest(w.m.waits(), {{"version", "4.96.4"}, {"deb_url", url}, {"sha256", sha}});
  EXPECT_EQ(w.m.seen_with("dpkg -i"), 0u);

  // Newer, and the install fails: logged, and the same version is not tried again in this run.
  w.m.rules("if on 'code-server --version'; then cat \"$dir/version\"; exit 0; fi\n"
            "if on 'TD_SHA256='; then echo 'sha256sum: WARNING: 1 computed checksum did NOT match' >&2; exit 1; fi\n");
  const nlohmann::json newer = {{"version", "4.96.5"}, {"deb_url", url}, {"sha256", sha}};
  wsl_updates::maybe_install_from_manifest(w.m.waits(), newer);
  wsl_updates::maybe_install_from_manifest(w.m.waits(), newer);
  std::string log = w.m.env().log();
  EXPECT_EQ(count_of(log, "[wsl-updates] code-server update available (4.96.4 → 4.96.5), downloading + installing "
                          "(staged; activation via the reload banner)"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "[wsl-updates] code-server install failed (old binary still active): "), 1u) << log;
  EXPECT_EQ(w.m.seen_with("dpkg -i"), 1u);
  // The URL and digest reach the script as quoted values, the package a private folder.
  const auto seen = w.m.seen();
  const std::string script = *std::find_if(seen.begin(), seen.end(), [](const std::string& s) {
    return s.find("TD_SHA256=") != std::string::npos;
  });
  EXPECT_NE(script.find("TD_URL='" + url + "'\nTD_SHA256='" + sha + "'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("dir=$(mktemp -d)"), std::string::npos);
  EXPECT_LT(script.find("sha256sum -c"), script.find("dpkg -i"));

  // A run that does not confirm.
  wsl_updates::reset_install_attempt();
  w.m.rules("if on 'code-server --version'; then cat \"$dir/version\"; exit 0; fi\n"
            "if on 'TD_SHA256='; then echo half-way; exit 0; fi\n");
  wsl_updates::maybe_install_from_manifest(w.m.waits(), newer);
  EXPECT_NE(w.m.env().log().find("[wsl-updates] code-server install did not confirm (old binary still active): "
                                 "half-way"),
            std::string::npos);

  // Another version is tried; this one installs.
  w.installs_version("4.96.6");
  wsl_updates::maybe_install_from_manifest(w.m.waits(), {{"version", "4.96.6"}, {"deb_url", url}, {"sha256", sha}});
  EXPECT_NE(w.m.env().log().find("[wsl-updates] code-server 4.96.6 installed on disk, banner will offer the reload"),
            std::string::npos);
  EXPECT_EQ(wsl_updates::disk_version(), std::optional<std::string>("4.96.6"));
}

TEST(CodeServerUpdates, ARoundInstallsAndTheBannerIsShownOnceWhileItStaysPending) {
  UpdatesMachine w("4.96.4");
  testing::WikiStandIn wiki(w.m.env().root() / "wiki");
  write_file(w.m.env().appdata() / "wiki.json", nlohmann::json{{"base", wiki.base_url()}}.dump());
  testing::ScopedEnv ca("TD_TEST_CA_BUNDLE", wiki.ca_file().string());
  const std::string manifest_path = "/api/v1/pages/tessaren/files/code-server-version.json";
  wiki.put(manifest_path, nlohmann::json{{"version", "4.96.5"},
                                         {"deb_url", wiki.base_url() + "/files/code-server.deb"},
                                         {"sha256", std::string(64, 'b')}}
                              .dump());
  w.installs_version("4.96.5");

  // The round installs the newer package beside the running editor and offers it at once.
  w.snapshot("4.96.4");
  bool shown = wsl_updates::poll_round(w.m.waits(), w.app, false);
  EXPECT_TRUE(shown);
  EXPECT_NE(w.m.env().log().find("[wsl-updates] code-server 4.96.5 installed on disk, banner will offer the reload"),
            std::string::npos)
      << w.m.env().log();
  ASSERT_EQ(w.banners().size(), 1u);
  EXPECT_EQ(w.banners()[0].payload["message"], "code-server has an update (4.96.4 → 4.96.5), click to reload");
  for (int i = 0; i < 3; ++i) shown = wsl_updates::poll_round(w.m.waits(), w.app, shown);
  EXPECT_TRUE(shown);
  EXPECT_EQ(w.banners().size(), 1u);
  // Installed once: later rounds see nothing newer in the manifest.
  EXPECT_EQ(count_of(w.m.env().log(), "installed on disk"), 1u);

  // The machine stops being registered: nothing to offer, and the flag drops.
  w.m.env().machine_manager(true);
  reset_machine_queries();
  shown = wsl_updates::poll_round(w.m.waits(), w.app, shown);
  EXPECT_FALSE(shown);
  w.m.env().machine_manager(true, "Velk-Workspace", "running");
  shown = wsl_updates::poll_round(w.m.waits(), w.app, shown);
  EXPECT_TRUE(shown);
  EXPECT_EQ(w.banners().size(), 2u);

  // Stopped by the user: the manifest is not even fetched.
  const size_t fetched = count_of(wiki.requests(), manifest_path);
  set_user_stopped(true);
  (void)wsl_updates::poll_round(w.m.waits(), w.app, true);
  set_user_stopped(false);
  EXPECT_EQ(count_of(wiki.requests(), manifest_path), fetched);
  // Set-up not complete: neither fetched nor offered.
  w.setup_state = "in-progress";
  EXPECT_FALSE(wsl_updates::poll_round(w.m.waits(), w.app, false));
  EXPECT_EQ(count_of(wiki.requests(), manifest_path), fetched);
  EXPECT_EQ(w.banners().size(), 2u);
}

TEST(CodeServerUpdates, SpawnStartsOnePoller) {
  ScriptedMachine m;
  m.env().machine_manager(true, "Velk-Workspace", "running");
  // Shared with the probe, which a poller round may still hold after the test.
  struct Seen {
    std::atomic<int> inside{0}, most{0}, asked{0};
  };
  auto seen = std::make_shared<Seen>();
  base::ScopedInstall<wsl_updates::SetupStateProbe> probe(
      wsl_updates::setup_state_probe(), wsl_updates::SetupStateProbe{.state = [seen]() -> std::optional<std::string> {
        const int now = ++seen->inside;
        seen->most = std::max(seen->most.load(), now);
        std::this_thread::sleep_for(100ms);
        --seen->inside;
        ++seen->asked;
        return "in-progress";
      }});
  // The poller's sleeps end when the test moves its clock on. Never freed: a loop let go may still
  // wait on it until its next wake.
  auto& clock = *new test::TestClock(test::TestClock::Mode::manual);
  auto poller = std::make_unique<wsl_updates::UpdatePollerLoop>(wsl_updates::UpdatePollerLoop::Boundaries{
      .round = [](const shell::AppHandle& app,
                  bool shown) { return wsl_updates::poll_round(testing::skipping_waits(), app, shown); },
      .clock = clock});
  auto app = std::make_shared<shell::RecordingAppShell>();
  poller->start(app);
  poller->start(app);
  EXPECT_TRUE(eventually([&] {
    clock.advance(30min);
    return seen->asked.load() >= 3;
  }));
  EXPECT_EQ(seen->most.load(), 1);
  EXPECT_GE(poller->rounds(), 3u);
  // Let go, the poller ends at its next wake once its round in flight is over, and asks no more.
  poller.reset();
  EXPECT_TRUE(eventually([&] { return seen->inside.load() == 0; }));
  const int asked = seen->asked.load();
  EXPECT_TRUE(eventually([&] {
    clock.advance(1h);
    return clock.waiting() == 0;
  }));
  EXPECT_EQ(seen->asked.load(), asked);
}

}  // namespace
}  // namespace td::workspace
