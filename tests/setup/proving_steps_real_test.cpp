// activate-editor and claude-auth against the real root helper and the cached test image, in one
// boot: the editor extension stand-in answering in the machine, and the agent-tools stand-in
// installed by this test as `claude`. The control API's Claude sign-in route is a scripted stand-in
// here: it plays the user who clicks Authorize by writing the credentials into the machine. The
// machine name is the host's one: this runs only from the ctest entry that holds the workspace
// machine lock, and never touches a Velk-Workspace that is not the test image's.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/appdata_fixture.h"
#include "workspace/test_runner.h"
#include "base/tasks.h"
#include "cloud/cloud_service.h"
#include "extension_standin.h"
#include "net/http_client.h"
#include "setup/steps/proving_steps.h"
#include "setup/steps/setup_steps.h"
#include "shell/recording_app_shell.h"
#include "step_lines.h"
#include "support/run_on_tasks.h"
#include "workspace/real_machine.h"
#include "core/workspace/exec/runtime_exec.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::lines_of;
using workspace::testing::as_root;
using workspace::testing::as_velk;
using workspace::testing::settle;

constexpr const char* kSecret = "{\"claudeAiOauth\":{\"accessToken\":\"sk-ant-rig-7f3a9c\"}}";

using td::test::run_on_tasks;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RealProvingSteps : public workspace::testing::RealMachine {
 protected:
  void SetUp() override {
    RealMachine::SetUp();
    if (IsSkipped()) return;
    // The session check is real; its test token goes to a closed loopback port, never to the cloud.
    cloud::set_cloud_settings(cloud::CloudSettings{"http://127.0.0.1:1", "http://127.0.0.1:1", true});
  }
  void TearDown() override {
    cloud::set_cloud_settings(std::nullopt);
  }

  void start_extension_standin() {
    const auto started = testing::start_extension_standin("/home/velk/.cache/velk-standin");
    ASSERT_TRUE(started) << started.error();
  }

  // The agent-tools stand-in as `claude`, signed in: its status query answers loggedIn.
  void install_claude_standin() {
    const std::string tool = slurp(TD_SOURCE_DIR "/tests/standins/agent-clis/agent_cli.py");
    const std::string answers =
        R"({"answers": [{"args": ["auth", "status", "--json"], "stdout": {"loggedIn": true, "authMethod": "x"}}]})";
    const std::string install = fmt::format(
        "set -e\ncat >/usr/local/bin/claude <<'TOOL'\n{}TOOL\nchmod 755 /usr/local/bin/claude\n"
        "install -d -m 0777 /var/lib/td-rig /var/lib/td-rig/cli\n"
        "cat >/var/lib/td-rig/cli/claude.json <<'ANSWERS'\n{}\nANSWERS\n"
        "echo 'export TD_RIG_STATE=/var/lib/td-rig' >/etc/profile.d/td-rig.sh\n",
        tool, answers);
    const auto installed = as_root(install);
    ASSERT_TRUE(installed) << installed.error();
  }

  std::size_t reloads() const {
    std::size_t n = 0;
    for (const auto& call : recorder_->calls_of("emit")) n += call.event == "reload-vscode-iframe";
    return n;
  }

  std::filesystem::path config() const { return appdata_.config(); }

  // A private configuration folder (the session file, the credentials backup) and log.
  struct AppData : td::test::AppDataTest {
    void TestBody() override {}
    using AppDataTest::config;
  } appdata_;
  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
};

TEST_F(RealProvingSteps, TheEditorActivatesAtOnceAndClaudeSignsInThenRestoresFromItsBackup) {
  ASSERT_NO_FATAL_FAILURE(ensure_booted());
  ASSERT_NO_FATAL_FAILURE(start_extension_standin());

  // activate-editor: signed in, the extension answering, nothing to reload.
  {
    std::ofstream(config() / "tessaren-session.txt") << "rig-session-token\n";
    const SetupSteps steps({.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state}, {.proving = {.after_binding = 0ms}});
    const StepResult activated = run_on_tasks(activate_editor(steps, app_));
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_EQ(lines_of(*activated).back(),
              "  ✓ :8821 editor-control API already live, velk-vscode activated (no reload needed)")
        << *activated;
    EXPECT_EQ(reloads(), 0u);
  }

  ASSERT_NO_FATAL_FAILURE(install_claude_standin());
  as_root("rm -rf /home/velk/.claude");
  const SetupSteps steps({.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state}, {.proving = {.authorize_tick = 200ms}});

  // claude-auth with no credentials: the sign-in route's stand-in plays the user's Authorize.
  {
    // This process's control API: the sign-in route's stand-in.
    net::HttpClient route;
    route.fetch = [](const net::HttpRequest& request) -> std::expected<net::HttpResponse, std::string> {
      if (!request.url.ends_with("/claude/cli-auth/start")) {
        return net::HttpResponse{.status = 200, .status_line = {}, .headers = {}, .body = "{}", .effective_url = {}};
      }
      const auto wrote = as_velk(fmt::format(
          "umask 077 && mkdir -p ~/.claude && printf '%s' '{}' >~/.claude/.credentials.json", kSecret));
      if (!wrote) return std::unexpected(wrote.error());
      return net::HttpResponse{.status = 200, .status_line = {}, .headers = {},
                               .body = R"({"ok":true,"url":"https://claude.example/authorize"})", .effective_url = {}};
    };
    const SetupSteps routed({.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = {}, .http = route},
                            {.proving = {.authorize_tick = 200ms}});
    const StepResult signed_in = run_on_tasks(claude_auth(routed, app_));
    ASSERT_TRUE(signed_in) << signed_in.error();
    const auto lines = lines_of(*signed_in);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  ✓ Claude is signed in. Authentication gate PASSED."),
              lines.end())
        << *signed_in;
    EXPECT_EQ(lines.back(), "  ✓ live CLI check: loggedIn=true authMethod=x (CLI + extension share these credentials).");
    struct stat info {};
    ASSERT_EQ(::stat((config() / kClaudeBackupFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(slurp((config() / kClaudeBackupFile).string()), kSecret);
  }

  // The machine lost its credentials: the backup goes back in on standard input only. The restore
  // is held open a second so that a process snapshot lands inside it.
  ASSERT_TRUE(as_root("rm -f /home/velk/.claude/.credentials.json"));
  std::string snapshot;
  {
    // The real workspace commands, the restore watched from outside.
    workspace::MachineExec watched;
    watched.with_stdin = [&snapshot, real = watched.with_stdin](workspace::Args args, std::string input,
                                                                std::chrono::milliseconds limit) {
      std::thread look([&snapshot] {
        std::this_thread::sleep_for(500ms);
        auto ps = base::run({.argv = {"ps", "-eo", "args"}}, 10s);
        if (ps) snapshot = ps->out;
      });
      args.back() = "sleep 1; " + args.back();
      auto out = real(args, std::move(input), limit);
      look.join();
      return out;
    };
    const SetupSteps watched_steps({.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = watched},
                                   {.proving = {.authorize_tick = 200ms}});
    const StepResult restored = run_on_tasks(claude_auth(watched_steps, app_));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(lines_of(*restored),
              (std::vector<std::string>{
                  "Restoring saved Claude credentials from backup...",
                  "Verifying the stored Claude token with the LIVE CLI (claude auth status --json), NOT the creds "
                  "file...",
                  "  ✓ Claude token VERIFIED LIVE, authenticated (loggedIn=true authMethod=x). The first-message step "
                  "will work."}));
  }
  EXPECT_NE(snapshot.find("base64 -d"), std::string::npos) << "the snapshot missed the restore:\n" << snapshot;
  EXPECT_EQ(snapshot.find("sk-ant"), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("claudeAiOauth"), std::string::npos);
  EXPECT_EQ(settle("stat -c '%a %U' /home/velk/.claude/.credentials.json", "600 velk"), "600 velk");
  const auto in_machine = as_root("cat /home/velk/.claude/.credentials.json");
  ASSERT_TRUE(in_machine) << in_machine.error();
  EXPECT_EQ(*in_machine, kSecret);
  EXPECT_EQ(slurp((config().parent_path() / "test.log").string()).find("sk-ant"), std::string::npos);

  as_root("rm -f /usr/local/bin/claude /etc/profile.d/td-rig.sh; rm -rf /var/lib/td-rig /home/velk/.claude");
}

}  // namespace
}  // namespace td::setup
