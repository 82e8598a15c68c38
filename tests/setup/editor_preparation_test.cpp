// The editor and agent preparation at launch: the registration probe against the scripted root
// helper (errors are never read as "not registered" before the last attempt, and nothing
// destructive is ever asked of the helper), the session token's only trace, the editor API wait
// with its reloads and the late watch, and the health probe over real loopback HTTP.

#include "setup/launch/editor_preparation.h"
#include "workspace/test_runner.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/ai/launch_layout.h"
#include "base/editor_coordination.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "shell/recording_app_shell.h"
#include "support/loopback_responder.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/code_server/code_server_updates.h"
#include "workspace/code_server/lean_workspace.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/extension_standin.h"
#include "workspace/fake_tools.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/velk_services.h"
#include "support/fresh_reload_limit.h"

namespace td::setup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using workspace::testing::count_of;

class EditorPreparation : public ::testing::Test {
 protected:
  EditorPreparation() {
    timing_.probe_pause = 1ms;
    timing_.health_limit = 500ms;
    timing_.editor_check_pause = 1ms;
    timing_.late_turn_pause = 1ms;
    timing_.before_sidebar = 1ms;
    timing_.layout.tab_listing_pause = 1ms;
    timing_.layout.stability_pause = 1ms;
    timing_.layout.settle = 1ms;
    reset_workspace();
    td::test::fresh_reload_limit();
  }
  ~EditorPreparation() override { reset_workspace(); }
  static void reset_workspace() {
    workspace::reset_exec_gates();
    workspace::reset_machine_queries();
  }

  void run() {
    boost::asio::co_spawn(base::task_executor(), prepare_editor_and_agents(app_, timing_, reach(), base::system_clock()), boost::asio::use_future)
        .get();
  }
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& what) {
    const auto all = calls();
    return std::find(all.begin(), all.end(), what) != all.end();
  }
  std::string log() const { return env_.log(); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  std::size_t reloads() const {
    std::size_t n = 0;
    for (const auto& call : recorder_->calls_of("emit")) n += call.event == "reload-vscode-iframe";
    return n;
  }

  workspace::testing::WorkspaceEnv env_;
  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  PrepTiming timing_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::uint16_t> editor_port_ = 8821;
  // Everything after the registration probe is recorded instead of reaching a workspace; the
  // probe itself and the session token are the real ones.
  bool quiet_ = false;  // whether code-server answered at launch
  // The machine's start the preparation is handed, recorded.
  workspace::MachineStart start() {
    workspace::MachineStart s(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
    s.start = [this]() -> std::expected<workspace::ContainerStatus, std::string> {
      note("start");
      workspace::ContainerStatus status;
      status.container_running = true;
      return status;
    };
    return s;
  }
  // The workspace services the preparation is handed, each recording its call.
  PrepReach reach() {
    return {
        .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
        .exec = exec(),
        .http = http(),
        .quiet_wait = [this] { return quiet_; },
        .updates = {.start = [this](const shell::AppHandle&) { note("updates"); }},
        .velk = {.start_relay = [this]() -> std::expected<void, std::string> {
                   note("relay");
                   return std::unexpected(std::string("relay unit missing"));
                 },
                 .ensure_snapreel = [this]() -> std::expected<void, std::string> {
                   note("snapreel");
                   return {};
                 }},
        .masks = {.mask = [this] { note("mask"); }},
        .keys = {.ensure = [this](const std::optional<std::string>& token) -> std::expected<void, std::string> {
          note("api-key " + token.value_or("(none)"));
          return {};
        }},
        .lean = {.ensure = [this] { note("lean"); }},
        .start = start(),
    };
  }
  // The workspace commands of the preparation and of the layout step, recorded; the layout's
  // conversations check finds transcripts.
  std::function<workspace::ExecResult(const std::string&)> workspace_ = [](const std::string& command) -> workspace::ExecResult {
    return std::string(command.starts_with("ls /home/velk/.claude/projects/") ? "YES" : "");
  };
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    e.dexec = [this](const std::string& command) -> workspace::ExecResult {
      note("dexec " + command);
      return workspace_(command);
    };
    return e;
  }
  // The extension's health on its ports: the one in editor_port_ answers, live and attached.
  net::HttpClient http() {
    net::HttpClient c;
    c.fetch = [this](const net::HttpRequest& request) -> std::expected<net::HttpResponse, std::string> {
      if (editor_port_ && request.url == fmt::format("http://127.0.0.1:{}/health", *editor_port_)) {
        return net::HttpResponse{.status = 200, .status_line = {}, .headers = {},
                                 .body = R"({"ok":true,"detached":false})", .effective_url = {}};
      }
      return std::unexpected(std::string("Couldn't connect to server"));
    };
    return c;
  }
  // The layout step's editor pages.
  base::ScopedInstall<ai::LaunchLayout> layout_{ai::launch_layout(), [](ai::LaunchLayout& n) {
    n.close_empty_groups = []() -> boost::asio::awaitable<ai::PageAnswer> {
      co_return json{{"closed_empty_groups", 0}};
    };
    n.close_untitled_tabs = []() -> boost::asio::awaitable<ai::PageAnswer> { co_return json{{"closed", 0}}; };
  }};
};

// The scripted helper answers each call of the registration probe in turn: an error, a listing
// without the machine, or one with it.
TEST_F(EditorPreparation, RegistrationProbeSettlesOnlyOnAnAnswer) {
  const std::string error = "echo 'helper broke' >&2; exit 1";
  const std::string listed = "echo Velk-Workspace";
  const std::string not_listed = "echo Other";
  const std::string inconclusive =
      R"( distro-registered probe inconclusive (attempt {}/10): tessaren-workspace ["-l", "-q"] exited with Some(1): )"
      "helper broke: retrying, NOT assuming the distro is gone";
  const std::string deferred = "[machine-startup] distro not registered yet — code-server re-ensure deferred to cascade";
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // the helper's n-th call
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"error, error, yes",
       {error, error, listed},
       {fmt::format(fmt::runtime(inconclusive), 1), fmt::format(fmt::runtime(inconclusive), 2),
        "[machine-startup] distro-registered probe settled on attempt 3: true"},
       {deferred, "never settled"},
       true},
      {"error, not registered",
       {error, not_listed},
       {"[machine-startup]" + fmt::format(fmt::runtime(inconclusive), 1),
        "[machine-startup] distro-registered probe settled on attempt 2: false", deferred},
       {"(attempt 2/10)"},
       false},
      {"not registered at once", {not_listed}, {deferred}, {"inconclusive", "settled"}, false},
      {"ten errors",
       std::vector<std::string>(10, error),
       {fmt::format(fmt::runtime(inconclusive), 10),
        "[machine-startup] distro-registered probe never settled after 10 attempts, giving up for this launch",
        deferred},
       {"settled on"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_workspace();
    std::filesystem::remove(env_.log_path());
    std::filesystem::remove(env_.helper_dir() / "calls.log");
    std::filesystem::remove(env_.helper_dir() / "count");
    for (std::size_t i = 0; i < c.answers.size(); ++i) env_.respond(c.answers[i], static_cast<int>(i + 1));
    // A call past the script would answer as a healthy machine; none may happen when ten errors
    // came first.
    env_.respond(listed);
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    run();
    const std::string text = log();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const auto& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(count_of(text, "probe inconclusive"),
              static_cast<std::size_t>(std::count(c.answers.begin(), c.answers.end(), error)));
    EXPECT_EQ(called("start"), c.goes_on);
    EXPECT_EQ(called("lean"), c.goes_on);
    const auto helper = env_.helper_calls();
    EXPECT_EQ(std::count(helper.begin(), helper.end(), "-l -q"), static_cast<long>(c.answers.size()));
    for (const auto& call : helper) {
      for (const char* verb : {"--terminate", "--unregister", "--import", "--shutdown"})
        EXPECT_EQ(call.find(verb), std::string::npos) << call;
    }
  }
}

TEST_F(EditorPreparation, TheSessionTokenLeavesOnlyItsLength) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  std::filesystem::create_directories(env_.appdata());
  // A token with a dash: no random folder name in a logged path can hold it.
  workspace::testing::write_file(env_.appdata() / "tessaren-session.txt", "  q-z\n");
  run();
  EXPECT_TRUE(called("api-key q-z"));
  EXPECT_TRUE(logged("[machine-startup] api-key persistence ensured (tmpfiles boot re-materialization + "
                     "write-through, token 3 chars)"))
      << log();
  EXPECT_EQ(log().find("q-z"), std::string::npos) << log();
  for (const auto& call : calls()) {
    if (!call.starts_with("api-key")) {
      EXPECT_EQ(call.find("q-z"), std::string::npos) << call;
    }
  }

  // Without a token the persistence still runs, for its machinery only.
  std::filesystem::remove(env_.appdata() / "tessaren-session.txt");
  std::filesystem::remove(env_.log_path());
  run();
  EXPECT_TRUE(called("api-key (none)"));
  EXPECT_TRUE(logged("[machine-startup] no host session token — api-key persistence installs machinery only (sign in "
                     "to enable)"));
  EXPECT_TRUE(logged("[machine-startup] api-key persistence ensured (tmpfiles boot re-materialization + "
                     "write-through)\n"))
      << log();
}

TEST_F(EditorPreparation, StepsRunInOrderAndALiveEditorIsNotReloaded) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  editor_port_ = 8823;
  run();
  const std::vector<std::string> expected = {"start",
                                             "updates",
                                             "relay",
                                             "snapreel",
                                             "mask",
                                             "api-key (none)",
                                             "lean",
                                             "dexec sudo rm -f /etc/profile.d/td-direct-api.sh 2>/dev/null; echo ok"};
  const auto all = calls();
  ASSERT_GE(all.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(expected.size())), expected);
  for (const char* line : {"[machine-startup] re-ensured code-server on launch (code_server_alive=true)",
                           "[machine-startup] relay re-ensure skipped/failed: relay unit missing",
                           "[machine-startup] ensured snapreel on launch (:8820)",
                           "[machine-startup] editor API :8823 already healthy on launch, iframe is live, NO reload"})
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  EXPECT_EQ(reloads(), 0u);
  // The layout step ran: its conversations check found transcripts and took the preserve path.
  EXPECT_TRUE(logged("[machine-startup] conversations exist on disk")) << log();
  EXPECT_TRUE(logged("[machine-startup] closed leftover untitled scratch tabs on launch: 0")) << log();
}

TEST_F(EditorPreparation, AnEditorThatAnswersAtLaunchKeepsCodeServerAsItIs) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  quiet_ = true;
  run();
  EXPECT_FALSE(called("start"));
  EXPECT_TRUE(logged("[machine-startup] re-ensured code-server on launch (code_server_alive=true)"));
}

TEST_F(EditorPreparation, AnEditorThatNeverAnswersGetsTwoReloadsAtMostThenTheLateWatch) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  editor_port_.reset();
  int health_checks = 0;
  workspace_ = [&](const std::string& command) -> workspace::ExecResult {
    if (command.find("/health") != std::string::npos) {
      return ++health_checks < 3 ? std::expected<std::string, std::string>(std::unexpected(std::string("exit 7: ")))
                                 : std::string(R"({"ok":true,"detached":false})");
    }
    if (command.find("sidebar hide") != std::string::npos) return std::string("  sidebar hidden\n");
    return std::string();
  };
  struct Case {
    std::string name;
    bool shared_limit;  // the real process-wide limit (45 s) instead of one that always grants
    std::size_t reloads;
  };
  for (const auto& c : {Case{"every reload granted", false, 2}, Case{"the shared 45 s limit", true, 1}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = reloads();
    td::test::fresh_reload_limit();
    health_checks = 0;
    std::filesystem::remove(env_.log_path());
    // Without the shared spacing every reload is granted.
    timing_.reload_spacing_secs = c.shared_limit ? PrepTiming{}.reload_spacing_secs : 0;
    run();
    EXPECT_EQ(reloads() - before, c.reloads);
    EXPECT_TRUE(logged("[machine-startup] editor API (8821-8825) not answering: iframe likely stale, reloading to "
                       "reconnect"));
    EXPECT_TRUE(logged("[machine-startup] :8821 not up within ~120s — Claude panel re-open skipped"));
    EXPECT_TRUE(logged("[machine-startup] :8821 came back late; Explorer closed: sidebar hidden\n")) << log();
    EXPECT_EQ(health_checks, 3);
    // The layout step does not run after a late editor.
    EXPECT_FALSE(logged("conversations exist on disk"));
  }
}

// The probe itself over loopback HTTP: the first live, attached extension in the given order.
TEST(EditorApiAnswers, TheFirstLiveAttachedPortWins) {
  auto health = [](std::string body) {
    return [body](const std::string& request) -> std::optional<std::string> {
      using test::LoopbackResponder;
      if (LoopbackResponder::path_of(request) != "/health") return LoopbackResponder::answer(404, "text/plain", "");
      return LoopbackResponder::answer(200, "application/json", body);
    };
  };
  test::LoopbackResponder detached(health(R"({"ok":true,"detached":true})"));
  test::LoopbackResponder not_ok(health(R"({"ok":false})"));
  test::LoopbackResponder html(health("<html>ok</html>"));
  test::LoopbackResponder live(health(R"({"ok":true,"detached":false})"));
  test::LoopbackResponder live_too(health(R"({"ok":true})"));
  const std::uint16_t closed = workspace::testing::free_port();
  using Ports = std::vector<std::uint16_t>;
  // The program's own HTTP client.
  const net::HttpClient real;
  EXPECT_EQ(
      editor_api_answers(real, 2s, Ports{closed, detached.port(), not_ok.port(), html.port(), live.port(), live_too.port()}),
      live.port());
  EXPECT_EQ(editor_api_answers(real, 2s, Ports{live_too.port(), live.port()}), live_too.port());
  EXPECT_EQ(editor_api_answers(real, 2s, Ports{closed, detached.port(), not_ok.port(), html.port()}), std::nullopt);
}

}  // namespace
}  // namespace td::setup
