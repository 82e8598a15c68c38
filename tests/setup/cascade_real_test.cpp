// The cascade's pre-checks and resume against the real root helper and the cached test image:
// no machine (a stale store that claims every step done, the image prefetch, a fresh run whose
// ensure-workspace boots the real machine), the machine there with code-server answering (nothing
// runs), and the machine stopped (ensure-workspace and wait-codeserver run again). Every step's
// real body from the workspace's import to the Welcome page, with stand-ins only for the desktop
// routes this build does not serve. And the halt before any step on a drive that is really too
// small: an 8 MB tmpfs over the machines folder in a private mount namespace. The machine name
// is the host's one: these run only from the ctest entry that holds the workspace machine lock,
// and never touch a Velk-Workspace that is not the test image's.

#include <unistd.h>

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workspace/test_runner.h"
#include "base/child_process.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "battery_machine.h"
#include "cascade_fixture.h"
#include "cloud/cloud_service.h"
#include "cloud/wslconfig_ledger.h"
#include "extension_standin.h"
#include "fresh_machine.h"
#include "net/http_client.h"
#include "setup/gates/link_gates.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/setup_steps.h"
#include "support/test_clock.h"
#include "setup/steps/proving_steps.h"
#include "step_lines.h"
#include "support/loopback_responder.h"
#include "support/machine_lock.h"
#include "support/requirement.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/image_download.h"
#include "workspace/image/workspace_import.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/image_server.h"
#include "workspace/network/loopback_probe.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/held_children.h"
#include "core/workspace/exec/service_timing.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using workspace::testing::kTestMarker;
using workspace::testing::run_argv;

class RealCascade : public testing::FreshMachineTest {
 protected:
  void SetUp() override {
    FreshMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every step a script, but ensure-workspace boots the real machine, narrated into its log.
    StepBodies bodies;
    for (const StepDef& def : all_step_defs()) {
      bodies.steps[std::string(def.id)] = blocking_body([this](const shell::AppHandle& app,
                                                               const std::string& id) -> StepResult {
        {
          std::lock_guard lock(mutex_);
          ran_.push_back(id);
        }
        WslStepLog log(id, app, base::system_clock());
        if (id != "ensure-workspace") {
          log.log("  ✓ " + id + " done");
          return log.finish();
        }
        std::mutex log_mutex;
        const auto line = [&](const std::string& text) {
          std::lock_guard lock(log_mutex);
          log.log(text);
        };
        workspace::LoggedBootOptions options;
        // The host is prepared by the helper tests' set-up; this run never asks for a password.
        options.prep.privilege_runner = "td-no-such-pkexec";
        const workspace::WslDistroRuntime runtime(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
        auto booted = runtime.setup_and_start_logged(line, [](double, const std::string&) {}, options);
        if (!booted) {
          line("  ✗ " + booted.error().text);
          return std::unexpected(log.finish());
        }
        return log.finish();
      });
    }
    steps_ = std::make_shared<const StepBodies>(std::move(bodies));
  }

  void write_store(const nlohmann::json& store) {
    fs::create_directories(config());
    workspace::testing::write_file(config() / "setup-steps-workspace.json", store.dump(2));
  }
  nlohmann::json run(std::vector<std::string>& ran) {
    {
      std::lock_guard lock(mutex_);
      ran_.clear();
    }
    auto result = boost::asio::co_spawn(base::task_executor(), run_all_wsl(app_, false, pacing()), boost::asio::use_future).get();
    std::lock_guard lock(mutex_);
    ran = ran_;
    return result;
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
  // The bodies the cascade is handed.
  StepTable steps_;
  // Short waits between tries, on the machine's clock; the workspace's parts on the production waits.
  CascadePacing pacing() const {
    return {.clock = base::system_clock(),
            .pauses = {.retry_unit = 20ms},
            .steps = steps_,
            .recorder = telemetry::program_cascade_recorder(td::test::test_telemetry()),
            .workspace = WorkspaceParts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()))};
  }
};

TEST_F(RealCascade, PreChecksAndResumeFollowTheRealMachine) {
  const std::vector<std::string> every_step = {"ensure-workspace", "wait-codeserver", "os-baseline",
                                               "ensure-velk-bridge-cli", "test-relay", "activate-editor",
                                               "verify-setup", "open-welcome"};
  nlohmann::json all_done = nlohmann::json::object();
  for (const auto& id : every_step) all_done[id] = {{"status", "done"}, {"output", id + " output"}};
  std::vector<std::string> ran;

  // No machine, and a store left from a machine that is gone.
  write_store(all_done);
  auto started = std::chrono::steady_clock::now();
  nlohmann::json result = run(ran);
  std::printf("[ figures  ] cascade from no machine (prefetch, import, boot, real code-server): %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_EQ(result["ok"], true) << result.dump(2) << "\n" << log();
  EXPECT_EQ(ran, every_step);
  std::string text = log();
  EXPECT_NE(text.find("[run_all] no workspace distro yet: prefetching the golden image in the background"),
            std::string::npos);
  EXPECT_NE(text.find("[run_all] cleared state: fresh run (force=false, distro_real=false, state_claimed_ready=true)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(kTestMarker));

  // The machine there and code-server answering on this computer: nothing to do.
  size_t at = log().size();
  result = run(ran);
  EXPECT_EQ(result["completed"], 8);
  EXPECT_TRUE(ran.empty());
  text = log().substr(at);
  EXPECT_NE(text.find("[run_all] resume: distro up AND code-server reachable — keeping ensure-workspace done"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("prefetching"), std::string::npos);

  // The machine stopped: the workspace steps run again, the rest stays done.
  ASSERT_TRUE(workspace::program_runner().run_timeout({"--terminate", std::string(workspace::kMachineName)}, 120s));
  workspace::reset_machine_queries();
  at = log().size();
  started = std::chrono::steady_clock::now();
  result = run(ran);
  std::printf("[ figures  ] cascade resume on a stopped machine: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_EQ(result["ok"], true) << result.dump(2) << "\n" << log().substr(at);
  EXPECT_EQ(ran, (std::vector<std::string>{"ensure-workspace", "wait-codeserver"}));
  text = log().substr(at);
  EXPECT_NE(text.find("[run_all] resume: distro up but code-server NOT reachable on host, demoted ensure-workspace + "
                      "wait-codeserver to re-run (editor was dead)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[run_all] SKIP 'os-baseline' (already done)"), std::string::npos);
}

// The desktop's side of the last steps on one loopback port, for what this build does not serve:
// the proxy's live link and editor layout (an editor page holds the link and has pushed a layout),
// the control API's demo driver (its "open-welcome" puts a Welcome tab into that layout) and the
// cloud's answer to the saved session. Every path and demo action is recorded.
class DesktopStandin {
 public:
  static inline const std::string kLayoutPath = "/api/workspaces/editor/user/workspace/current";

  DesktopStandin()
      : server_([this](const std::string& request) -> std::optional<std::string> {
          const std::string path = test::LoopbackResponder::path_of(request);
          const auto ok = [](std::string_view body) {
            return test::LoopbackResponder::answer(200, "application/json", body);
          };
          std::lock_guard lock(mutex_);
          paths_.push_back(path);
          if (path == "/health")
            return ok(R"({"browser_connected":true,"ok":true,"service":"td-proxy","sse_connections":1})");
          if (path == "/user") return ok(R"({"login":"ada"})");
          if (path == kLayoutPath) return ok(R"({"root":{"type":"branch","children":[{"type":"leaf"}]}})");
          if (path == kLayoutPath + "/probe") return ok(R"({"browser_connected":true,"sse_connections":1})");
          if (path == kLayoutPath + "/tabs") {
            return ok(welcome_
                          ? R"({"tabs":[{"name":"Velk","panelId":"panel-1"},{"name":"Welcome","panelId":"panel-2"}]})"
                          : R"({"tabs":[{"name":"Velk","panelId":"panel-1"}]})");
          }
          if (path == "/demo/run") {
            const auto body = nlohmann::json::parse(test::LoopbackResponder::body_of(request), nullptr, false);
            actions_.push_back(body.is_object() ? body.value("action", "") : "(not JSON)");
            if (actions_.back() == "open-welcome") welcome_ = true;
            return ok(R"({"ok":true})");
          }
          return test::LoopbackResponder::answer(404, "application/json", R"({"error":"no route"})");
        }) {}

  std::uint16_t port() const { return server_.port(); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port()); }
  // The same request sent here: the scheme, host and port replaced.
  std::string here(const std::string& url) const {
    const auto path = url.find('/', url.find("://") + 3);
    return origin() + (path == std::string::npos ? "/" : url.substr(path));
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::string> actions_;
  bool welcome_ = false;
  test::LoopbackResponder server_;
};

// What the test image lacks of a real workspace image (the editor extension running, the tools and
// files set-up later proves), laid once before the real body of the step that first needs it.
boost::asio::awaitable<StepResult> after_preparing(std::function<std::expected<void, std::string>()> prepare,
                                                   StepBody real, shell::AppHandle app, std::string id) {
  const auto prepared = co_await base::post_blocking("test-image-preparation", std::move(prepare));
  if (!prepared) co_return std::unexpected("the test could not prepare the machine: " + prepared.error());
  co_return co_await real(std::move(app), std::move(id));
}

// Every listed step's real body, for real, on the test image: the host gate with the installed
// helper, the import and boot, the loopback proof, code-server's signature, the OS baseline, the
// bridge app's absence, the relay through code-server's port proxy, the editor's activation against
// the extension stand-in, the verification battery, and the live link, layout sync and Welcome page
// through the desktop stand-in. Then the resume keeps them done, and a stopped code-server brings
// back only the first two.
TEST_F(RealCascade, EveryStepRunsForRealFromTheWorkspaceToTheWelcomePage) {
  const std::vector<std::string> every_step = {"ensure-workspace", "wait-codeserver", "os-baseline",
                                               "ensure-velk-bridge-cli", "test-relay", "activate-editor",
                                               "verify-setup", "open-welcome"};
  DesktopStandin desktop;
  const base::PortConfig ports = base::PortConfig::load();
  std::vector<std::string> asked;  // the URLs the last step's gates asked for, before redirection
  std::mutex asked_mutex;
  const auto note = [&](const std::string& url) {
    std::lock_guard lock(asked_mutex);
    asked.push_back(url);
  };
  // The gates' requests to this computer's proxy and control API go to the stand-in; the rest
  // (code-server's own check) stay real.
  const std::string proxy_port = fmt::format(":{}/", ports.proxy);
  const std::string control_port = fmt::format(":{}/", ports.control);
  net::HttpClient links;
  links.fetch = [&, real = links.fetch](const net::HttpRequest& request) {
    const std::string& url = request.url;
    if (url.find(proxy_port) == std::string::npos && url.find(control_port) == std::string::npos) return real(request);
    note(url);
    net::HttpRequest redirected = request;
    redirected.url = desktop.here(url);
    return real(redirected);
  };
  // Handed to the steps below.
  cloud::set_cloud_settings(cloud::CloudSettings{desktop.origin(), desktop.origin(), true});
  workspace::testing::ScopedEnv local("LOCALAPPDATA", (env().root() / "local").string());
  cloud::wslconfig_set_mirrored_kept_off(false);
  // The real steps on the real clock, without the settling pause after the binding and with short
  // pauses in the last step's gates.
  const SetupSteps steps({.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = td::test::test_telemetry(), .sign_in = td::test::test_sign_in().state, .exec = {}, .http = links},
                         {.proving = {.after_binding = 0ms},
                          .link_gates = {.live_link_pause = 100ms,
                                         .sync_pause = 100ms,
                                         .welcome_try_pause = 100ms,
                                         .welcome_check_pause = 100ms}});
  // Signed in to Velk already: the token the cloud stand-in accepts.
  workspace::testing::write_file(config() / "tessaren-session.txt", "rig-session-token\n");

  {
    StepBodies bodies = steps.bodies();
    for (const auto& id : every_step) {
      StepBody real = bodies.steps.at(id);
      if (id == "activate-editor") {
        real = [real](shell::AppHandle app, std::string step) {
          std::function<std::expected<void, std::string>()> prepare = [] {
            if (auto laid = testing::lay_image_artefacts(); !laid) return laid;
            // The work user's own home, as the real extension host runs commands there.
            return testing::start_extension_standin("/home/velk");
          };
          return after_preparing(std::move(prepare), real, std::move(app), std::move(step));
        };
      }
      bodies.steps[id] = [this, real](shell::AppHandle app, std::string step) {
        {
          std::lock_guard lock(mutex_);
          ran_.push_back(step);
        }
        return real(std::move(app), std::move(step));
      };
    }
    steps_ = std::make_shared<const StepBodies>(std::move(bodies));
  }
  control::loopback_preflight().install({.run = [] { return workspace::run_loopback_probe(base::system_clock()); }});
  workspace::reset_host_ready_said();
  struct Restore {
    ~Restore() {
      control::loopback_preflight().reset();
      cloud::set_cloud_settings(std::nullopt);
    }
  } restore;

  const auto run_forced = [&](bool force, std::vector<std::string>& ran) {
    {
      std::lock_guard lock(mutex_);
      ran_.clear();
    }
    auto result = boost::asio::co_spawn(base::task_executor(), run_all_wsl(app_, force, pacing()), boost::asio::use_future).get();
    std::lock_guard lock(mutex_);
    ran = ran_;
    return result;
  };
  const auto output_of = [&](const std::string& id) {
    const auto store = nlohmann::json::parse(workspace::testing::read_file(config() / "setup-steps-workspace.json"));
    return store.contains(id) ? store[id].value("output", std::string()) : std::string();
  };
  const auto status_of = [&](const std::string& id) {
    const auto store = nlohmann::json::parse(workspace::testing::read_file(config() / "setup-steps-workspace.json"));
    return store.contains(id) ? store[id].value("status", std::string()) : std::string();
  };
  // The lines a step's live log sent to the pages, in order.
  const auto streamed = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& call : recorder_->calls_of("emit")) {
      if (call.event == "install-step-progress" && call.payload.value("stepId", "") == id)
        out.push_back(call.payload.value("message", ""));
    }
    return out;
  };

  std::vector<std::string> ran;
  const auto started = std::chrono::steady_clock::now();
  nlohmann::json result = run_forced(true, ran);
  std::printf("[ figures  ] cascade from no machine to the Welcome page: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(result["ok"], true) << result.dump(2);
  EXPECT_EQ(result["completed"], 8) << result.dump(2);
  EXPECT_EQ(ran, every_step) << log();
  for (const auto& id : every_step) EXPECT_EQ(status_of(id), "done") << id << ": " << output_of(id);

  const std::string workspace_log = output_of("ensure-workspace");
  const std::string helper_ready = "  ✓ workspace helper " + workspace::expected_helper_version() + " ready (sudo -n ";
  for (const std::string& line : std::initializer_list<std::string>{
           "=== This computer: systemd-nspawn runs the workspace ===", helper_ready,
        "  ✓ host network shared with the workspace machine", "✓ Workspace verified end-to-end. machine=",
        ", code-server reachable=true",
        "  ✓ loopback PROVEN: this computer reached a listener bound inside the workspace"}) {
    EXPECT_NE(workspace_log.find(line), std::string::npos) << line << "\n" << workspace_log;
  }
  EXPECT_NE(output_of("wait-codeserver").find("  ✓ signature check: the listener is code-server (/healthz)"),
            std::string::npos)
      << output_of("wait-codeserver");
  EXPECT_NE(output_of("os-baseline").find("  xz-utils (packages that unpack .tar.xz runtimes need it): "),
            std::string::npos);
  EXPECT_NE(output_of("ensure-velk-bridge-cli").find("  ⚠ Velk Bridge could not be installed: not available in this build"),
            std::string::npos)
      << output_of("ensure-velk-bridge-cli");
  EXPECT_NE(output_of("test-relay").find("  ✓ relay reachable; desktop file-transfer path ready"), std::string::npos)
      << output_of("test-relay");

  // activate-editor bound the workspace to this launch and found the extension answering: no reload.
  const auto activated = testing::lines_of(output_of("activate-editor"));
  EXPECT_THAT(activated,
              Contains(fmt::format("  ✓ workspace env bound to this launch (proxy :{}, 4 vars)", ports.proxy)));
  EXPECT_THAT(activated, Contains("  ✓ api key written through (tools authenticate)"));
  EXPECT_THAT(activated, Contains("  ✓ relay ensured (:8765/:8766)"));
  EXPECT_EQ(activated.back(), "  ✓ :8821 editor-control API already live, velk-vscode activated (no reload needed)")
      << output_of("activate-editor");
  for (const auto& call : recorder_->calls_of("emit")) EXPECT_NE(call.event, "reload-vscode-iframe");
  EXPECT_EQ(log().find("rig-session-token"), std::string::npos);

  // verify-setup: every artefact, the exports among them written by activate-editor.
  EXPECT_THAT(testing::lines_of(output_of("verify-setup")), ElementsAreArray(testing::healthy_battery_lines()));

  // open-welcome: both gates through the proxy's port, then the Welcome tab through the demo driver.
  EXPECT_THAT(streamed("ensure-sse"),
              ElementsAre("Verifying the editor's live link to TD (browser SSE) is connected before Welcome opens "
                          "its page through it.",
                          "  ✓ live link connected (browser_connected=true, sse_connections=1). Welcome's "
                          "webview-open will land."));
  const auto synced = streamed("verify-workspace");
  ASSERT_FALSE(synced.empty());
  EXPECT_THAT(synced.back(), StartsWith("  ✓ GATE PASSED — proxy holds TD's layout: host current(root)+tabs+panelId "
                                        "AND in-workspace `velk-cli tessaren workspace get` is non-null."))
      << ::testing::PrintToString(synced);
  EXPECT_THAT(testing::lines_of(output_of("open-welcome")),
              ElementsAre("Opening welcome.html and verifying the 'Welcome' tab actually appears (hard gate).",
                          R"(    open-welcome via POST /demo/run (try 1/5) → HTTP 200 {"ok":true})",
                          "  ✓ VERIFIED: the 'Welcome' tab is open in the workspace.",
                          "  ✓ re-applied the clean editor layout (any pane reload during setup resets it)",
                          "  ✓ clean landing: merged editor groups into one (single-pane workspace)."));
  EXPECT_EQ(desktop.actions(), (std::vector<std::string>{"open-welcome", "close-primary-sidebar", "close-bottom-panel",
                                                          "close-secondary-sidebar", "merge-editor-groups"}));
  const std::string proxy_origin = fmt::format("http://{}:{}/", ports.loopback_host(), ports.proxy);
  const std::string demo_url = fmt::format("http://{}:{}/demo/run", ports.loopback_host(), ports.control);
  {
    std::lock_guard lock(asked_mutex);
    for (const auto& url : asked) EXPECT_TRUE(url.starts_with(proxy_origin) || url == demo_url) << url;
  }
  EXPECT_THAT(desktop.paths(), Contains("/user"));

  for (const char* name : {"setup-timing-wsl.json", "setup-timing-workspace.json"}) {
    if (!fs::exists(config() / name)) continue;
    const auto timing = nlohmann::json::parse(workspace::testing::read_file(config() / name));
    for (const auto& step : timing["steps"]) {
      std::printf("[ figures  ] %s: %.1f s\n", step.value("id", "").c_str(), step.value("ms", 0) / 1000.0);
    }
  }

  // Not forced: what is done stays done.
  result = run_forced(false, ran);
  EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
  EXPECT_EQ(result["ok"], true) << result.dump(2);

  // code-server stopped: the first two run again, on the machine that is there.
  ASSERT_TRUE(workspace::dexec_root("systemctl stop code-server"));
  workspace::reset_machine_queries();
  result = run_forced(false, ran);
  EXPECT_EQ(ran, (std::vector<std::string>{"ensure-workspace", "wait-codeserver"})) << log();
  EXPECT_EQ(status_of("wait-codeserver"), "done") << output_of("wait-codeserver");
  EXPECT_EQ(status_of("open-welcome"), "done");
  EXPECT_NE(output_of("ensure-workspace").find("  ✓ workspace machine already registered + up to date"),
            std::string::npos)
      << output_of("ensure-workspace");
}

// The halt before any step on a drive that is too small. The outer run re-runs this test inside
// a private mount namespace with an 8 MB tmpfs over the machines folder; the inner run checks.
TEST(RealCascadeDisk, TooLittleRealDiskHaltsBeforeAnyStep) {
  if (!std::getenv("TD_REAL_CASCADE_TESTS")) GTEST_SKIP() << "run through the setup_cascade_real_machine test";
  if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "mounting a tmpfs needs root";
  if (!std::getenv("TD_CASCADE_IN_TMPFS")) {
    td::test::MachineLock lock;
    if (!run_argv({"unshare", "--mount", "true"}).success())
      TD_REQUIREMENT_MISSING() << "this host cannot create mount namespaces";
    base::ChildLaunch launch;
    launch.argv = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                   "mkdir -p /var/lib/machines && mount -t tmpfs -o size=8m tmpfs /var/lib/machines && "
                   "exec \"$0\" --gtest_filter=RealCascadeDisk.*",
                   fs::read_symlink("/proc/self/exe").string()};
    launch.env = {{"TD_CASCADE_IN_TMPFS", "1"}};
    auto inner = base::run(launch, 120s);
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_TRUE(inner->success()) << inner->out << inner->err;
    EXPECT_NE(inner->out.find("[  PASSED  ] 1 test"), std::string::npos) << inner->out;
    return;
  }

  // Inside: the machines folder is the 8 MB tmpfs.
  workspace::testing::WorkspaceEnv env;
  workspace::testing::ScopedEnv helper("TESSAREN_WSL_HELPER", TD_BINARY_DIR "/src/helper/tessaren-workspace");
  testing::FreshMachineTest::reset_state();
  auto recorder = std::make_shared<shell::RecordingAppShell>();
  std::vector<std::string> ran;
  std::mutex mutex;
  StepBodies bodies;
  for (const StepDef& def : all_step_defs()) {
    bodies.steps[std::string(def.id)] = blocking_body([&](const shell::AppHandle&, const std::string& id) -> StepResult {
      std::lock_guard lock(mutex);
      ran.push_back(id);
      return std::string();
    });
  }
  int prefetches = 0;
  WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
  parts.prefetch.start = [&] { ++prefetches; };

  const nlohmann::json result =
      boost::asio::co_spawn(base::task_executor(), run_all_wsl(recorder, false,
                                         {.clock = base::system_clock(), .pauses = {},
                                          .steps = std::make_shared<const StepBodies>(std::move(bodies)),
                                          .recorder = telemetry::program_cascade_recorder(td::test::test_telemetry()),
                                          .workspace = parts}), boost::asio::use_future).get();
  EXPECT_EQ(result["halted_before_steps"], true) << result.dump();
  EXPECT_EQ(result["complete"], 0);
  EXPECT_EQ(result["fail"], 1);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["total"], 8);
  const std::string reason = result["failures"][0]["error"];
  EXPECT_TRUE(reason.starts_with("disk-almost-full: The disk holding /var/lib/machines has 0.0 GB free.")) << reason;
  EXPECT_NE(env.log().find("[run_all_wsl] HALT before any step: disk-almost-full: "), std::string::npos) << env.log();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(prefetches, 0);
  std::vector<nlohmann::json> banners;
  for (const auto& call : recorder->calls_of("emit")) {
    if (call.event == "setup-banner") banners.push_back(call.payload);
  }
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[1]["title"], "Your drive is almost full");
  EXPECT_EQ(banners[1]["retry_label"], "Check again");
  EXPECT_FALSE(fs::exists(env.appdata() / "workspace-progress.txt"));
  EXPECT_FALSE(fs::exists(env.appdata() / "setup-timing-workspace.json"));
}

}  // namespace
}  // namespace td::setup
