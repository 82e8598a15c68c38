#pragma once

// The set-up cascade with scripted step bodies in the runner's table, stand-ins for its
// neighbours (machine queries, disk check, companion app, sign-in probe), recorded telemetry and
// short waits.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/editor_coordination.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/cascade_timing.h"
#include "setup/cascade/halt_screens.h"
#include "core/bridge/bridge.h"
#include "cloud/signin_probe.h"
#include "core/setup/store/step_list.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "setup_fixture.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/test_runner.h"
#include "support/test_telemetry.h"

namespace td::setup::testing {

// How one try of a step goes: its log lines are written through the step's live log, and the
// outcome decides the try.
struct Try {
  std::vector<std::string> lines;
  bool ok = true;
  std::chrono::milliseconds quiet_first{0};  // before the log opens
  std::chrono::milliseconds pace{0};         // after each line
  StepFailure::Code failure = StepFailure::Code::failed;  // what a failed try is
};
using Script = std::function<Try(int attempt)>;

class CascadeTest : public SetupTest {
 protected:
  CascadeTest() {
    workspace::set_last_import_raw("");
    recorder_->add_window("td");
    clear_halt_banner();
    claude_drama_active().store(false);
    base::set_current_setup_step("");
    // The bodies follow each step's script; a step without one writes a line and succeeds.
    StepBodies bodies;
    for (const StepDef& def : all_step_defs()) {
      const std::string id(def.id);
      bodies.steps[id] = blocking_body([this](const shell::AppHandle& app, const std::string& step) -> StepResult {
        Script script;
        int attempt = 0;
        {
          std::lock_guard lock(mutex_);
          attempt = ++tries_[step];
          trace_.push_back("run " + step);
          progress_seen_[step].push_back(read("workspace-progress.txt"));
          if (auto it = scripts_.find(step); it != scripts_.end()) script = it->second;
        }
        const Try outcome = script ? script(attempt) : Try{{"Running " + step, "  ✓ " + step + " done"}, true};
        std::this_thread::sleep_for(outcome.quiet_first);
        WslStepLog log(step, app, base::system_clock());
        for (const auto& line : outcome.lines) {
          log.log(line);
          std::this_thread::sleep_for(outcome.pace);
        }
        std::string text = log.finish();
        if (outcome.ok) return text;
        return std::unexpected(StepFailure(std::move(text), outcome.failure));
      });
    }
    steps_ = std::make_shared<const StepBodies>(std::move(bodies));
  }
  ~CascadeTest() override {
    claude_drama_active().store(false);
    base::set_current_setup_step("");
  }

  // The cascade's pauses in these tests, waited on the machine's clock; a test may change them
  // before it runs the cascade.
  CascadePauses pauses_{.retry_unit = std::chrono::milliseconds(20),
                        // Long enough that no "still working" line comes in the tests that do not
                        // look for one.
                        .watchdog_tick = std::chrono::seconds(30),
                        .quiet_limit = std::chrono::milliseconds(150),
                        .watcher_pause = std::chrono::milliseconds(20)};
  CascadePacing pacing() const {
    return {.clock = base::system_clock(),
            .pauses = pauses_,
            .steps = steps_,
            .recorder = events_,
            .workspace = parts_};
  }

  void script(const std::string& id, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[id] = std::move(s);
  }
  // A step that fails every try with this text as its log.
  void always_fail(const std::string& id, std::vector<std::string> lines,
                   StepFailure::Code failure = StepFailure::Code::failed) {
    script(id, [lines, failure](int) { return Try{.lines = lines, .ok = false, .failure = failure}; });
  }

  nlohmann::json run(bool force = false) {
    return boost::asio::co_spawn(base::task_executor(), run_all_wsl(app_, force, pacing()), boost::asio::use_future)
        .get();
  }

  int tries(const std::string& id) {
    std::lock_guard lock(mutex_);
    return tries_[id];
  }
  std::vector<std::string> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  std::vector<std::string> progress_seen(const std::string& id) {
    std::lock_guard lock(mutex_);
    return progress_seen_[id];
  }

  std::vector<nlohmann::json> banners() const {
    std::vector<nlohmann::json> out;
    for (const auto& call : emitted("setup-banner")) out.push_back(call.payload);
    return out;
  }
  // The scripts sent to the main page.
  std::vector<std::string> page_scripts() const {
    std::vector<std::string> out;
    for (const auto& call : recorder_->calls_of("eval")) out.push_back(call.label + " " + call.script);
    return out;
  }
  std::vector<std::string> progress_messages(const std::string& step) const {
    std::vector<std::string> out;
    for (const auto& call : emitted("install-step-progress")) {
      if (call.payload.value("stepId", "") == step) out.push_back(call.payload.value("message", ""));
    }
    return out;
  }

  // Every store entry at one status, by id.
  void store_all(const std::vector<std::string>& ids, const std::string& status) {
    nlohmann::json doc = exists("setup-steps-workspace.json") ? read_json("setup-steps-workspace.json")
                                                              : nlohmann::json::object();
    for (const auto& id : ids) doc[id] = {{"status", status}, {"output", id + " output"}};
    write_json("setup-steps-workspace.json", doc);
  }
  static std::vector<std::string> up_to_os_baseline() { return {"ensure-workspace", "wait-codeserver"}; }
  nlohmann::json stored() const {
    return exists("setup-steps-workspace.json") ? read_json("setup-steps-workspace.json") : nlohmann::json::object();
  }

  size_t log_at(const std::string& needle) const { return log_text().find(needle); }
  bool logged(const std::string& needle) const { return log_at(needle) != std::string::npos; }

  // The neighbours' stand-ins.
  std::atomic<bool> machine{true};
  std::atomic<bool> reachable{true};
  std::expected<std::string, std::string> disk = std::string("  ✓ /var/lib/machines has 40.0 GB free");
  std::atomic<int> prefetches{0};
  std::function<std::expected<nlohmann::json, std::string>(const std::string&)> bridge =
      [](const std::string&) -> std::expected<nlohmann::json, std::string> {
    return std::unexpected(std::string("not available in this build"));
  };
  // The workspace's parts the cascade is handed: the disk check answers `disk`, the prefetch
  // only counts, the machine is registered while `machine` says so and its summary carries
  // `reachable`; a test may change them before it runs the cascade.
  WorkspaceParts parts_ = [this] {
    WorkspaceParts parts(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
    parts.queries.registered = [this]() -> std::expected<bool, std::string> { return machine.load(); };
    parts.queries.summary = [this] { return nlohmann::json{{"host_reachable", reachable.load()}}; };
    parts.image.disk_room = [this] { return disk; };
    parts.prefetch.start = [this] { ++prefetches; };
    return parts;
  }();
  base::ScopedInstall<bridge::BridgeClient> bridge_{bridge::bridge_client(), [this](bridge::BridgeClient& c) {
    c.send = [this](const std::string& verb, const nlohmann::json& args) {
      {
        std::lock_guard lock(mutex_);
        trace_.push_back("verb " + verb + " " + args.dump());
      }
      return bridge(verb);
    };
  }};
  base::ScopedInstall<cloud::SigninProbe> signin_probe_{
      cloud::signin_probe(), [](cloud::SigninProbe& p) { p.run = [] { return std::optional<bool>(false); }; }};

  // Telemetry as it was sent.
  std::vector<std::string> telemetry_events() {
    std::lock_guard lock(mutex_);
    return telemetry_;
  }
  // The usage events the cascade is handed: the steps, the completion and the halt screens are
  // recorded here.
  telemetry::CascadeRecorder events_ = [this] {
    telemetry::CascadeRecorder r = telemetry::program_cascade_recorder(td::test::test_telemetry());
    const auto note = [this](std::string line) {
      std::lock_guard lock(mutex_);
      telemetry_.push_back(std::move(line));
    };
    r.step_start = [note](const std::string& step) { note("start " + step); };
    r.step_end = [note](const std::string& step, bool ok, std::uint64_t, const std::string& error) {
      note("end " + step + (ok ? " ok" : " fail: " + error));
    };
    r.setup_complete = [note](std::uint64_t, const std::optional<std::string>& mode, telemetry::SigninReach reach) {
      note("complete " + mode.value_or("none") + (reach == telemetry::SigninReach::no ? " no" : " other"));
    };
    r.error_screen = [note](const std::string& screen, const std::string& step, const std::optional<std::string>&) {
      note("screen " + screen + " " + step);
    };
    return r;
  }();

 private:
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> tries_;
  std::map<std::string, std::vector<std::string>> progress_seen_;
  std::vector<std::string> trace_;
  std::vector<std::string> telemetry_;
  // The bodies the cascade is handed, made once by the constructor.
  StepTable steps_;
};

}  // namespace td::setup::testing
