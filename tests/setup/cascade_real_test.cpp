// The cascade's pre-checks and resume against the real root helper and the cached test image:
// no machine (a stale store that claims every step done, the image prefetch, a fresh run whose
// ensure-workspace boots the real machine), the machine there with code-server answering (nothing
// runs), and the machine stopped (ensure-workspace and wait-codeserver run again). And the halt
// before any step on a drive that is really too small: an 8 MB tmpfs over the machines folder in
// a private mount namespace. The machine name is the host's one: these run only from the ctest
// entry that holds the workspace machine lock, and never touch a Velk-Workspace that is not the
// test image's.

#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "cascade_fixture.h"
#include "fresh_machine.h"
#include "support/machine_lock.h"
#include "support/requirement.h"
#include "setup/steps/bring_up_steps.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/runtime/runtime_exec.h"
#include "workspace/services/loopback_probe.h"
#include "workspace/editor/extension_settings.h"
#include "workspace/exec/exec_gates.h"
#include "workspace/exec/machine_queries.h"
#include "workspace/exec/management_command.h"
#include "workspace/exec/workspace_services.h"
#include "workspace/image/workspace_import.h"
#include "workspace/image_server.h"
#include "workspace/runtime/boot_readiness.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/runtime/runtime_services.h"
#include "workspace/services/held_children.h"
#include "workspace/services/service_timing.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using workspace::testing::kTestMarker;
using workspace::testing::run_argv;

class RealCascade : public testing::FreshMachineTest {
 protected:
  void SetUp() override {
    FreshMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CascadeTiming timing;
    timing.retry_unit = 20ms;
    set_cascade_timing(timing);
    // Every step a script, but ensure-workspace boots the real machine, narrated into its log.
    StepBodies bodies;
    for (const StepDef& def : all_step_defs()) {
      bodies.steps[std::string(def.id)] = blocking_body([this](const shell::AppHandle& app,
                                                               const std::string& id) -> StepResult {
        {
          std::lock_guard lock(mutex_);
          ran_.push_back(id);
        }
        WslStepLog log(id, app);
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
        const workspace::WslDistroRuntime runtime;
        auto booted = runtime.setup_and_start_logged(line, [](double, const std::string&) {}, options);
        if (!booted) {
          line("  ✗ " + booted.error());
          return std::unexpected(log.finish());
        }
        return log.finish();
      });
    }
    bodies_.emplace(step_bodies(), std::move(bodies));
  }

  void TearDown() override {
    bodies_.reset();
    set_cascade_timing(std::nullopt);
    FreshMachineTest::TearDown();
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
    auto result = boost::asio::co_spawn(base::task_executor(), run_all_wsl(app_, false), boost::asio::use_future).get();
    std::lock_guard lock(mutex_);
    ran = ran_;
    return result;
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
  std::optional<base::ScopedInstall<StepBodies>> bodies_;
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
  ASSERT_TRUE(workspace::run_wsl_timeout({"--terminate", std::string(workspace::kMachineName)}, 120s));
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

// The steps that bring the workspace up, for real, on the test image: the host gate with the
// installed helper, the import and boot, the loopback proof, code-server's signature, the OS
// baseline, the bridge app's absence and the relay through code-server's port proxy. The editor's
// activation is not in this build, so the run halts there.
TEST_F(RealCascade, TheBringUpStepsRunForRealAndHaltAtTheEditorsActivation) {
  const std::vector<std::string> bring_up = {"ensure-workspace", "wait-codeserver", "os-baseline",
                                             "ensure-velk-bridge-cli", "test-relay"};
  install_bring_up_steps();
  {
    StepBodies bodies = *step_bodies().get();
    bodies.steps.erase("activate-editor");
    for (const auto& id : bring_up) {
      StepBody real = bodies.steps.at(id);
      bodies.steps[id] = [this, real](shell::AppHandle app, std::string step) {
        std::lock_guard lock(mutex_);
        ran_.push_back(step);
        return real(std::move(app), std::move(step));
      };
    }
    step_bodies().install(std::move(bodies));
  }
  workspace::install_loopback_preflight();
  workspace::reset_host_ready_said();
  struct Restore {
    ~Restore() { control::loopback_preflight().reset(); }
  } restore;

  const auto run_forced = [&](bool force, std::vector<std::string>& ran) {
    {
      std::lock_guard lock(mutex_);
      ran_.clear();
    }
    auto result = boost::asio::co_spawn(base::task_executor(), run_all_wsl(app_, force), boost::asio::use_future).get();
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

  std::vector<std::string> ran;
  nlohmann::json result = run_forced(true, ran);
  EXPECT_EQ(result["ok"], false) << result.dump(2);
  EXPECT_EQ(ran, bring_up) << log();
  for (const auto& id : bring_up) EXPECT_EQ(status_of(id), "done") << id << ": " << output_of(id);
  EXPECT_EQ(status_of("activate-editor"), "failed");
  EXPECT_NE(output_of("activate-editor").find("not available in this build"), std::string::npos);

  const std::string workspace_log = output_of("ensure-workspace");
  for (const std::string line :
       {"=== This computer: systemd-nspawn runs the workspace ===", "  ✓ workspace helper 17 ready (sudo -n ",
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
  // Every step's lines reached the pages as they came.
  std::set<std::string> streamed;
  for (const auto& call : recorder_->calls_of("emit")) {
    if (call.event == "install-step-progress") streamed.insert(call.payload.value("stepId", ""));
  }
  for (const auto& id : bring_up) EXPECT_TRUE(streamed.contains(id)) << id;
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

  // code-server stopped: the first two run again, on the machine that is there.
  ASSERT_TRUE(workspace::dexec_root("systemctl stop code-server"));
  workspace::reset_machine_queries();
  result = run_forced(false, ran);
  EXPECT_EQ(ran, (std::vector<std::string>{"ensure-workspace", "wait-codeserver"})) << log();
  EXPECT_EQ(status_of("wait-codeserver"), "done") << output_of("wait-codeserver");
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
  base::ScopedInstall<StepBodies> installed(step_bodies(), std::move(bodies));
  int prefetches = 0;
  base::ScopedInstall<Neighbours> no_prefetch(neighbours(), [&](Neighbours& n) {
    n.prefetch_golden_image = [&] { ++prefetches; };
  });

  const nlohmann::json result =
      boost::asio::co_spawn(base::task_executor(), run_all_wsl(recorder, false), boost::asio::use_future).get();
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
