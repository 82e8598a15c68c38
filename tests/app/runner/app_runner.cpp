// Runs td::app::run for the process tests. The test sets the environment the entry would have
// prepared (APPDATA, LOCALAPPDATA, TD_LOG_PATH, ...) and shortens the waits:
//   TD_TEST_HEARTBEAT_MS, TD_TEST_LAUNCH_URL_DELAY_MS   the heartbeat and cold-link delays
//   TD_TEST_WATCHDOG_AFTER_MS                           asks for a watchdog restart after set-up
//   TD_TEST_PANIC=thread|signal                         an uncaught exception in a named thread, or
//                                                       a fatal signal on the main thread, after set-up
//   TD_TEST_STEP_BODY=1|latency                         a set-up step body for os-baseline that logs a
//                                                       plain, a percent and a needs-user line, run
//                                                       by a stand-in run_setup_step command (with
//                                                       the command table the entry installs)
//   TD_TEST_STEP_BODY=cascade                           scripted bodies for every listed step and
//                                                       stand-ins for the cascade's machine, disk
//                                                       and editor checks (a machine that is there
//                                                       and answers); os-baseline waits while the
//                                                       file "hold-os-baseline" exists in the
//                                                       configuration folder
// App events the pages would receive are logged as "[test] event <name> <payload>".

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/exit_handling.h"
#include "app/lifecycle/panic_hook.h"
#include "app/lifecycle/run.h"
#include "app/window/run_parts.h"
#include "base/log.h"
#include "base/tasks.h"
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/dirs.h"
#include "base/slot.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "setup/setup.h"
#include "core/setup/store/step_list.h"
#include "shell/app_shell.h"
#include "shell/shell.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/machine_queries.h"

namespace {

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::chrono::milliseconds(std::atol(value)) : fallback;
}

// Stands in for a real step body: the lines a body sends while it works.
// With "latency", it logs 300 lines 5 ms apart instead, each carrying the Unix time in microseconds
// at which it was logged (the benchmark of the log's way to the page).
void install_test_step_body(bool latency) {
  td::setup::step_bodies().install(td::setup::StepBodies{
      .steps = {{"os-baseline", td::setup::blocking_body([latency](const td::shell::AppHandle& app,
                                                                    const std::string& id) -> td::setup::StepResult {
                   td::setup::WslStepLog log(id, app, td::base::system_clock());
                   if (latency) {
                     for (int i = 0; i < 300; ++i) {
                       const auto now = std::chrono::system_clock::now().time_since_epoch();
                       log.log(fmt::format("tick {}", std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     }
                     return log.finish();
                   }
                   log.log("Checking the OS baseline");
                   log.log_pct("  → unpacking", 42.5);
                   log.log_needs_user_kind("  … finish signing in, Authorization: Bearer abc.def.ghi123.jkl",
                                           "velk-signin");
                   log.log("  ✓ done");
                   return log.finish();
                 })}},
      .sample_prompt = {}});
}

// The machine as this program's set-up sees it: registered, and code-server reachable from the
// host.
td::workspace::MachineQueries machine_queries() {
  return {
      .registered = []() -> std::expected<bool, std::string> { return true; },
      .listed_running = {},
      .summary = [] { return nlohmann::json{{"host_reachable", true}}; },
  };
}

// The production waits, as the entry's owners make them; never destroyed, as there.
const td::workspace::ServiceWaits& production_waits() {
  static const auto& waits = *new td::workspace::ServiceWaits({.clock = td::base::system_clock()});
  return waits;
}

// The run's sender, as entry makes the program's: on the machine's clock with the program's limits.
td::telemetry::Sender& run_telemetry() {
  // Made once and never freed, as the program's: a sending job may outlive the run's statics.
  static auto& sender = *new td::telemetry::Sender(td::base::system_clock());
  return sender;
}

// The live Claude sign-in and the cloud sign-in's state, made once as the entry makes them and
// never freed, as there; this run puts up no set-up banner, so the sign-in's shows nothing.
td::ai::ClaudeAuthLive& run_claude_auth() {
  static auto& claude = *new td::ai::ClaudeAuthLive(*new td::ai::ConsentWindow());
  return claude;
}
td::cloud::SignInState& run_sign_in() {
  static auto& sign_in = *new td::cloud::SignInState(
      {.clock = td::base::system_clock(),
       .claude = run_claude_auth(),
       // The test program's runner: the program's own, as its other commands run on.
       .runner = td::workspace::program_runner(),
       .banner = {.show = [](const td::shell::AppHandle&, const std::string&, const std::string&) {},
                  .clear = [](const td::shell::AppHandle&) {}}});
  return sign_in;
}

// The page commands' reach: the program's, with the machine above, its events sent by the run's
// sender.
td::setup::CommandReach command_reach() {
  td::setup::CommandReach reach{.pacing = td::setup::program_pacing(production_waits(), td::workspace::program_runner(), run_telemetry())};
  reach.pacing.workspace.queries = machine_queries();
  return reach;
}

// The program's page commands, asking the machine above.
td::setup::Commands program_commands() {
  return {.answer = [](std::string_view name, const nlohmann::json& args, const td::shell::AppHandle& app) {
            return td::setup::answer_command(command_reach(), name, args, app);
          },
          .run = [](std::string name, nlohmann::json args,
                    td::shell::AppHandle app) -> boost::asio::awaitable<td::setup::Answer> {
            co_return co_await td::setup::run_command(command_reach(), std::move(name), std::move(args),
                                                      std::move(app));
          }};
}

// A stand-in for the run-one-step command, which this build does not hold yet: it runs the step
// through the runner and answers its log text; every other command is the program's.
td::setup::Commands step_command_stand_in() {
  return {.answer = program_commands().answer,
          .run = [](std::string name, nlohmann::json args,
                    td::shell::AppHandle app) -> boost::asio::awaitable<td::setup::Answer> {
    if (name != "run_setup_step") {
      co_return co_await td::setup::run_command(command_reach(), std::move(name), std::move(args), std::move(app));
    }
    const std::string id = args.value("stepId", "");
    auto result = co_await td::setup::forward_wsl(app, id);
    td::base::log("[test] step {} {}", id, result ? "ok" : "failed");
    if (!result) co_return std::unexpected(result.error());
    co_return *result;
  }};
}

// The cascade's steps as scripts: each writes two lines and succeeds; os-baseline first waits
// while its hold file exists.
void install_cascade_bodies() {
  td::setup::StepBodies bodies;
  for (const auto& def : td::setup::all_step_defs()) {
    bodies.steps[std::string(def.id)] = td::setup::blocking_body([](const td::shell::AppHandle& app,
                                                                    const std::string& id) -> td::setup::StepResult {
      td::setup::WslStepLog log(id, app, td::base::system_clock());
      log.log("Running " + id);
      if (id == "os-baseline") {
        const auto hold = td::base::dirs_path("hold-os-baseline");
        for (int i = 0; i < 2400 && std::filesystem::exists(hold); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      log.log("  ✓ " + id + " done");
      return log.finish();
    });
  }
  td::setup::step_bodies().install(std::move(bodies));
}

}  // namespace

int main(int argc, char** argv) {
  // As the entry does before the application run.
  if (const char* log = std::getenv("TD_LOG_PATH")) td::base::install_fatal_error_handler(log);
  const td::workspace::ServiceWaits& waits = production_waits();
  // The program's sender, as the entry's owners make it; never destroyed, as there.
  td::telemetry::Sender& telemetry = run_telemetry();
  // The program's own peers (a whole-program test names its machine and token in the environment).
  static const auto& peers = *new td::workspace::ExtensionPeers();
  td::app::RunOptions options{
      .clock = td::base::system_clock(),
      .telemetry = telemetry,
      .waits = waits,
      // The test program's runner: the program's own, as its other commands run on.
      .runner = td::workspace::program_runner(),
      .extension_peers = peers};
  td::telemetry::setup_recorder().install(td::telemetry::program_setup_recorder(telemetry));
  options.machine_queries = machine_queries();
  options.timing.heartbeat = env_ms("TD_TEST_HEARTBEAT_MS", options.timing.heartbeat);
  options.timing.launch_url_delay = env_ms("TD_TEST_LAUNCH_URL_DELAY_MS", options.timing.launch_url_delay);
  if (const char* body = std::getenv("TD_TEST_STEP_BODY")) {
    // The program's opener, as the entry makes it (a test run's names its browsers' folder).
    td::app::CommandTable::Boundaries owners{
        .opener = td::control::UrlOpener(td::control::program_url_opener_boundaries(td::base::system_clock())),
        .waits = waits,
        .telemetry = telemetry,
        // The test program's runner: the program's own, as its other commands run on.
        .runner = td::workspace::program_runner(),
        .sign_in = run_sign_in(),
        .claude_auth = run_claude_auth(),
        .offline_log = *new td::cloud::OfflineLog()};
    if (std::string_view(body) == "cascade") {
      install_cascade_bodies();
      owners.setup = program_commands();
    } else {
      install_test_step_body(std::string_view(body) == "latency");
      owners.setup = step_command_stand_in();
    }
    // The pages' commands, as the entry installs them; never destroyed, as there.
    static const auto* const table = new td::app::CommandTable(std::move(owners));
    td::app::run_parts().install({.invoke_handler = table->invoke_handler(td::shell::make_app_shell()),
                                  .capability_check = td::app::capability_allows});
  }
  options.after_setup = [](const td::shell::AppHandle& app) {
    td::shell::Shell::instance().listen("tessaren-deep-link", [](const td::shell::AppEvent& event) {
      td::base::log("[test] event tessaren-deep-link {}", event.payload.dump());
    });
    if (const char* panic = std::getenv("TD_TEST_PANIC")) {
      if (std::string_view(panic) == "signal") std::raise(SIGSEGV);
      std::thread([] {
        td::app::set_thread_name("panicky");
        throw std::runtime_error("boom");
      }).detach();
    }
    if (std::getenv("TD_TEST_WATCHDOG_AFTER_MS")) {
      const auto delay = env_ms("TD_TEST_WATCHDOG_AFTER_MS", {});
      std::thread([app, delay] {
        std::this_thread::sleep_for(delay);
        td::app::watchdog_restart(app, "test watchdog", td::base::system_clock());
      }).detach();
    }
  };
  return td::app::run(argc, argv, options);
}
