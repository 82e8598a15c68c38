// The workspace identity and environment check at launch: the cascade wait, the environment
// re-sync with its reload after a code-server restart, and the identity check against real
// editor-extension stand-ins over loopback, one of them another machine's. After a squat, work-user
// commands go through the scripted root helper and the squatter hears nothing more.

#include "setup/launch/identity_check.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/editor_coordination.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "shell/recording_app_shell.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/route_trust.h"
#include "workspace/extension_standin.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class IdentityCheck : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    workspace::reset_exec_route_trust();
    timing_.cascade_pause = 1ms;
    timing_.alive_pause = 1ms;
    base::PortConfig ports = base::get_runtime_ports();
    ports.proxy = 47183;
    base::set_runtime_ports(ports);
  }
  void TearDown() override {
    base::set_cascade_active(false);
    workspace::reset_exec_route_trust();
    ExtensionClientTest::TearDown();
  }

  void run() {
    boost::asio::co_spawn(base::task_executor(), check_workspace_identity(app_, timing_, reach(), base::system_clock()), boost::asio::use_future)
        .get();
  }
  std::string log() const { return env_.log(); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  std::size_t emitted(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& call : recorder_->calls_of("emit")) n += call.event == event;
    return n;
  }
  // The stand-in's /exec answers as a machine with this identity would.
  static void answer_identity(workspace::testing::StandIn& standin, const std::string& stdout_text) {
    standin.behave("/exec", {{"status", 200},
                             {"body", json{{"stdout", stdout_text}, {"stderr", ""}, {"exitCode", 0}}.dump()}});
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  IdentityTiming timing_;
  std::string own_identity_ = "velk-ours-1234";
  std::uint32_t alive_checks_ = 0;
  std::uint32_t alive_after_ = 0;
  bool restarted_ = false;
  std::optional<bool> registered_ = true;
  std::vector<std::string> own_reads_;
  // The environment refresh the check is handed: four exports, and a restart when restarted_ says so.
  workspace::EnvironmentRefresh environment() {
    workspace::EnvironmentRefresh r;
    r.refresh = [](const base::PortConfig&) -> std::expected<std::uint32_t, std::string> { return 4u; };
    r.take_dropin_restart = [this] { return std::exchange(restarted_, false); };
    return r;
  }
  // The machine's own identity, read as the check reads it and answered with own_identity_;
  // code-server runs again after alive_after_ checks; code-server did not answer at launch; the
  // machine is registered as registered_ says (none: the helper broke).
  IdentityReach reach() {
    IdentityReach r;
    r.queries.registered = [this]() -> std::expected<bool, std::string> {
      if (!registered_) return std::unexpected(std::string("helper broke"));
      return *registered_;
    };
    r.exec.velk_direct = [this](const std::string& command) -> workspace::ExecResult {
      own_reads_.push_back(command);
      return own_identity_ + "\n";
    };
    r.liveness.alive = [this] { return ++alive_checks_ > alive_after_; };
    r.environment = environment();
    r.quiet_wait = [] { return false; };
    r.peers = settings_.peers.get();
    return r;
  }
};

TEST_F(IdentityCheck, OurOwnMachineAnEmptyAnswerOrNothingToCompare) {
  auto& ours = start_on(0);
  const std::string ok = "[machine-startup] workspace identity check OK: :8821 is served by our workspace machine";
  const std::string skipped =
      fmt::format("[machine-startup] workspace identity check skipped (/exec on port {} did not answer)", ours.port());
  struct Case {
    std::string name;
    std::string own;
    json answer;  // the stand-in's /exec behaviour
    std::string line;
    std::size_t requests;  // to the stand-in's /exec
  };
  const auto stdout_answer = [](const std::string& text) {
    return json{{"status", 200}, {"body", json{{"stdout", text}, {"stderr", ""}, {"exitCode", 0}}.dump()}};
  };
  const std::vector<Case> cases = {
      {"no identity file", "", stdout_answer("x"),
       "[machine-startup] workspace identity: no /etc/velk-distro-id in this image, so the identity check is "
       "unavailable",
       0},
      {"equal", "velk-ours-1234", stdout_answer("  velk-ours-1234\n"), ok, 1},
      {"empty stdout", "velk-ours-1234", stdout_answer(""), ok, 1},
      {"no JSON", "velk-ours-1234", {{"status", 200}, {"body", "<html>not json</html>"}}, skipped, 1},
      {"no stdout", "velk-ours-1234", {{"status", 200}, {"body", json{{"exitCode", 0}}.dump()}}, skipped, 1},
      {"stdout not a text", "velk-ours-1234", {{"status", 200}, {"body", json{{"stdout", 7}}.dump()}}, skipped, 1},
      {"not 2xx", "velk-ours-1234", {{"status", 500}, {"body", json{{"stdout", "velk-theirs"}}.dump()}}, skipped, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(env_.log_path());
    workspace::reset_exec_route_trust();
    own_identity_ = c.own;
    const std::size_t before = ours.requests_to("/exec").size();
    ours.behave("/exec", c.answer);
    run();
    EXPECT_TRUE(logged(c.line + "\n")) << c.line << "\n" << log();
    if (!c.own.empty()) {
      EXPECT_TRUE(logged("[machine-startup] workspace identity: velk-ours-1234\n")) << log();
    }
    const auto requests = ours.requests_to("/exec");
    ASSERT_EQ(requests.size() - before, c.requests);
    if (c.requests) {
      const json& body = requests.back()["body"];
      EXPECT_EQ(body, (json{{"command", "cat /etc/velk-distro-id 2>/dev/null"}, {"timeoutSec", 8}}));
    }
    EXPECT_FALSE(logged("PORT SQUAT")) << log();
    EXPECT_FALSE(workspace::exec_route_distrusted());
    // Only an answer that names our machine (or none) lets the route's commands through unasked.
    EXPECT_EQ(workspace::exec_route_confirmed(ours.port()), c.line == ok);
  }
  EXPECT_EQ(emitted("td-toast"), 0u);
  EXPECT_EQ(own_reads_, std::vector<std::string>(cases.size(), "cat /etc/velk-distro-id 2>/dev/null"));

  // Nothing answers on the port: there is nothing to compare, and nothing is trusted for it.
  ours.stop();
  workspace::reset_exec_route_trust();
  std::filesystem::remove(env_.log_path());
  run();
  EXPECT_TRUE(logged(fmt::format("[machine-startup] workspace identity check skipped (/exec on port {} did not answer)",
                                 settings_.candidates[0])))
      << log();
  EXPECT_FALSE(workspace::exec_route_distrusted());
}

TEST_F(IdentityCheck, AnotherMachineOnThePortIsNeverAskedAgain) {
  auto& squatter = start_on(0);
  // Before the check, the route carries work-user commands.
  const auto before = workspace::dexec("echo before");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(squatter.requests_to("/exec").size(), 1u);

  answer_identity(squatter, "velk-theirs-9999\n");
  run();
  EXPECT_TRUE(logged("[machine-startup] ⚠ PORT SQUAT: :8821 is served by a DIFFERENT distro (port-routed id "
                     "'velk-theirs-9999' != our distro's 'velk-ours-1234'). Another WSL distro holds the port in the "
                     "shared mirrored namespace — find it with `wsl -l -v` and stop/unregister it.\n"))
      << log();
  EXPECT_EQ(workspace::exec_route_distrusted(), squatter.port());
  EXPECT_EQ(emitted("td-toast"), 1u);
  EXPECT_EQ(squatter.requests_to("/exec").size(), 2u);

  // Every later command, as the work user, through the runtime's helper-style form or as root,
  // goes through the root helper; the squatter hears none of them.
  const auto after = workspace::dexec("echo after");
  EXPECT_TRUE(after) << after.error();
  const auto velk = workspace::wsl_exec_velk("echo velk");
  EXPECT_TRUE(velk) << velk.error();
  const auto root = workspace::wsl_exec_root("cat /var/run/velk/api-key");
  EXPECT_TRUE(root) << root.error();
  EXPECT_EQ(squatter.requests_to("/exec").size(), 2u);
  const auto helper = env_.helper_calls();
  const auto ran = [&](const std::string& command) {
    return std::any_of(helper.begin(), helper.end(),
                       [&](const std::string& call) { return call.find(command) != std::string::npos; });
  };
  EXPECT_TRUE(ran("echo after"));
  EXPECT_TRUE(ran("echo velk"));
  EXPECT_TRUE(ran("cat /var/run/velk/api-key"));
  EXPECT_FALSE(ran("echo before"));
}

TEST_F(IdentityCheck, WaitsForTheCascadeAndReloadsTheEditorAfterACodeServerRestart) {
  auto& ours = start_on(0);
  answer_identity(ours, "velk-ours-1234");
  // The cascade holds the editor for the whole wait: the re-sync goes ahead once the wait's limit
  // is reached.
  base::set_cascade_active(true);
  timing_.cascade_limit_secs = 15;
  restarted_ = true;
  alive_after_ = 2;
  run();
  base::set_cascade_active(false);
  for (const char* line :
       {"[machine-startup] env re-sync waited 15s for setup to finish (no code-server restart under a fresh editor)",
        "[machine-startup] re-synced workspace env to live proxy :47183 (4/3 vars in ~/.bashrc)",
        "[machine-startup] code-server env drop-in changed + service restarted: reloading the editor pane so the "
        "workbench takes the new env (code-server alive=true)",
        "[machine-startup] workspace identity check OK"})
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  EXPECT_EQ(alive_checks_, 3u);
  EXPECT_EQ(emitted("reload-vscode-iframe"), 1u);

  // An untouched drop-in: no alive checks and no reload; a machine that is not registered (or
  // cannot tell) ends the task before the re-sync.
  std::filesystem::remove(env_.log_path());
  alive_checks_ = 0;
  run();
  EXPECT_EQ(alive_checks_, 0u);
  EXPECT_EQ(emitted("reload-vscode-iframe"), 1u);
  EXPECT_FALSE(logged("waited"));
  for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    std::filesystem::remove(env_.log_path());
    registered_ = answer;
    run();
    EXPECT_FALSE(logged("re-synced")) << log();
    EXPECT_FALSE(logged("workspace identity")) << log();
  }
}

}  // namespace
}  // namespace td::setup
