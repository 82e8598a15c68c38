/*
 * Answers the pages' set-up commands by name. A command that waits for long work is a coroutine in
 * awaited_command's table, and a plain one is a function in handlers(); names in neither go on to
 * the page commands. run_command awaits the first kind and puts the second on the blocking pool,
 * while answer_command runs the second kind on the calling thread and rejects the first.
 * program_commands wraps both roads for the command table and takes fresh pacing for each call.
 */
#include "setup/setup_commands.h"

#include <array>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/virgin_reset.h"
#include "setup/launch/first_run.h"
#include "setup/page_commands.h"
#include "setup/panel_screenshot.h"
#include "core/setup/store/derived_state.h"
#include "core/setup/store/legacy_store.h"
#include "core/setup/store/step_list.h"

namespace td::setup {

namespace {

// The routes in setup_state_routes.cpp keep their own list of the same five words, so a phase
// added here must be added there too. The order is the one the rejection text shows.
constexpr std::array<std::string_view, 5> kPhaseWords = {"docker", "platform", "auth-connectivity", "vscode", "claude"};

// Arguments that are no object, a missing key and a value of another type all read as an empty
// string, which each caller then has to deal with.
std::string text_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text is checked before anything is written, so a rejected state leaves the old file as it
// was. A missing state reads as empty and is rejected as invalid. Success answers JSON null.
Answer set_setup_state(const nlohmann::json& args) {
  const std::string state = text_arg(args, "state");
  if (auto valid = check_setup_state_text(state); !valid) return std::unexpected(valid.error());
  if (auto written = base::write_file_atomic(base::dirs_path("setup-state.txt"), state, 0644); !written) {
    return std::unexpected(fmt::format("Failed to write setup-state.txt: {}", written.error()));
  }
  base::log("[setup] State set to: {}", state);
  return nullptr;
}

// The state is derived, not read back from setup-state.txt as the control route does. Asking has a
// side effect: each time the answer is "complete", the page is told of new update steps.
Answer get_setup_state(const shell::AppHandle& app, const base::Clock& clock) {
  std::string state = derived_setup_state_wsl(clock);
  if (state == "complete") notify_new_update_steps(app);
  return state;
}

Answer get_setup_steps() {
  // Made an array from the start, so that an empty list answers [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const StepInfo& row : build_setup_steps_list_wsl()) rows.push_back(step_info_json(row));
  return rows;
}

// The page's answer waits for the cascade however long set-up takes.
boost::asio::awaitable<Answer> run_all_setup_steps(CommandReach reach, nlohmann::json args, shell::AppHandle app) {
  // Only a JSON true forces a run; 1 or "true" leaves it off.
  bool force = false;
  if (args.is_object()) {
    if (const auto it = args.find("force"); it != args.end() && it->is_boolean()) force = it->get<bool>();
  }
  nlohmann::json run = co_await run_all_wsl(std::move(app), force, reach.pacing);
  co_return nlohmann::ordered_json(std::move(run));
}

boost::asio::awaitable<Answer> screenshot_panel_command(CommandReach reach, nlohmann::json args, shell::AppHandle app) {
  // A missing panel argument becomes an empty name, for which there is no rectangle, so the answer
  // is then the full window.
  auto shot = co_await screenshot_panel(std::move(app), text_arg(args, "panel"), reach.pacing.clock);
  if (!shot) co_return std::unexpected(shot.error());
  co_return nlohmann::ordered_json(*shot);
}

boost::asio::awaitable<Answer> virgin_reset_command(CommandReach reach, nlohmann::json args, shell::AppHandle app) {
  // find on JSON that is not an object gives end(), so missing arguments and missing options both
  // reach the reset as null.
  const auto it = args.find("options");
  auto done = co_await virgin_reset(std::move(app), it == args.end() ? nlohmann::json() : *it,
                                    {.clock = base::system_clock(), .pauses = {}, .queries = reach.pacing.workspace.queries});
  if (!done) co_return std::unexpected(done.error());
  co_return nlohmann::ordered_json(*done);
}

// Looks in this table first and then among the page commands; null means the command has no
// awaited form. The table is static, so a pointer into it stays valid while a coroutine is
// suspended.
const AwaitedCommand* awaited_command(std::string_view name) {
  static const std::map<std::string_view, AwaitedCommand, std::less<>> table = {
      {"run_all_setup_steps", &run_all_setup_steps},
      {"screenshot_panel", &screenshot_panel_command},
      {"virgin_reset", &virgin_reset_command},
  };
  const auto it = table.find(name);
  if (it != table.end()) return &it->second;
  return awaited_page_command(name);
}

using BlockingAnswer = std::function<Answer(std::string_view name, const nlohmann::json& args,
                                            const shell::AppHandle& app)>;

// A command without a wait for set-up's steps is `answer` on the blocking pool.
boost::asio::awaitable<Answer> run_setup_command(CommandReach reach, std::string name, nlohmann::json args,
                                                 shell::AppHandle app, BlockingAnswer answer) {
  if (const AwaitedCommand* awaited = awaited_command(name)) {
    co_return co_await (*awaited)(std::move(reach), std::move(args), std::move(app));
  }
  // The name is copied and not moved, because it is also the label of the posted task below.
  auto blocking = [answer = std::move(answer), name, args = std::move(args), app = std::move(app)] {
    return answer(name, args, app);
  };
  co_return co_await base::post_blocking(name, std::move(blocking));
}

using Handler = std::function<Answer(const nlohmann::json& args, const shell::AppHandle& app)>;

// Built on first use and then kept. The handlers run on whichever thread calls
// answer_setup_command, so one that waits long for set-up's steps belongs in awaited_command's
// table instead.
const std::map<std::string_view, Handler, std::less<>>& handlers() {
  static const std::map<std::string_view, Handler, std::less<>> table = {
      {"first_run_skip", [](const nlohmann::json&, const shell::AppHandle&) -> Answer {
         first_run_skip();
         return nullptr;
       }},
      {"first_run_intro_active",
       [](const nlohmann::json&, const shell::AppHandle&) -> Answer { return first_run_intro_active(); }},
      {"focus_signin_window", [](const nlohmann::json&, const shell::AppHandle&) -> Answer { return false; }},
      {"get_setup_state",
       [](const nlohmann::json&, const shell::AppHandle& app) { return get_setup_state(app, base::system_clock()); }},
      {"set_setup_state", [](const nlohmann::json& args, const shell::AppHandle&) { return set_setup_state(args); }},
      {"get_setup_steps", [](const nlohmann::json&, const shell::AppHandle&) { return get_setup_steps(); }},
      {"get_setup_phase_names",
       [](const nlohmann::json&, const shell::AppHandle&) -> Answer { return get_setup_phase_names(); }},
      {"get_blocked_steps",
       [](const nlohmann::json&, const shell::AppHandle&) -> Answer {
         return legacy::get_blocked_steps(base::system_clock());
       }},
      {"reset_install_steps",
       [](const nlohmann::json&, const shell::AppHandle&) -> Answer { return legacy::reset_install_steps(); }},
      {"rollback_setup_step", [](const nlohmann::json& args, const shell::AppHandle& app) -> Answer {
         return legacy::rollback_setup_step(app, text_arg(args, "stepId"));
       }},
      {"rollback_all_install_steps", [](const nlohmann::json&, const shell::AppHandle& app) -> Answer {
         return legacy::rollback_all_install_steps(app);
       }},
  };
  return table;
}

}  // namespace

// "incomplete:vscode" passes. "incomplete:" fails as an invalid phase with an empty name, and
// "incompletely" fails as an invalid state, so the two texts tell a caller which part was wrong.
std::expected<void, std::string> check_setup_state_text(std::string_view state) {
  if (state == "complete" || state == "never-run") return {};
  constexpr std::string_view kIncomplete = "incomplete:";
  if (state.size() >= kIncomplete.size() && state.starts_with(kIncomplete)) {
    const std::string_view phase = state.substr(kIncomplete.size());
    for (auto word : kPhaseWords) {
      if (word == phase) return {};
    }
    std::vector<std::string> quoted;
    for (auto word : kPhaseWords) quoted.push_back(fmt::format("\"{}\"", word));
    return std::unexpected(fmt::format("Invalid phase '{}'. Valid phases: [{}]", phase, fmt::join(quoted, ", ")));
  }
  return std::unexpected(
      fmt::format("Invalid state '{}'. Must be 'never-run', 'complete', or 'incomplete:{{phase}}'", state));
}

// The order decides who answers: the probe, the handlers, then a rejection for awaited names, and
// last the page commands. Without the rejection an awaited name would be passed on to
// answer_page_command, which cannot run it.
Answer answer_setup_command(const CommandReach& reach, std::string_view name, const nlohmann::json& args,
                            const shell::AppHandle& app) {
  // The probe asks the machine as the reach says.
  if (name == "virgin_probe") return virgin_probe(true, reach.pacing.workspace.queries);
  const auto& table = handlers();
  const auto it = table.find(name);
  if (it != table.end()) return it->second(args, app);
  if (awaited_command(name)) return std::unexpected(fmt::format("{} is answered only as a task", name));
  return answer_page_command(reach, name, args, app);
}

Answer answer_command(const CommandReach& reach, std::string_view name, const nlohmann::json& args,
                      const shell::AppHandle& app) {
  return answer_setup_command(reach, name, args, app);
}

boost::asio::awaitable<Answer> run_command(CommandReach reach, std::string name, nlohmann::json args,
                                           shell::AppHandle app) {
  // Captures its own copy of the reach, since the original is moved into the coroutine below.
  BlockingAnswer answer = [reach](std::string_view name, const nlohmann::json& args, const shell::AppHandle& app) {
    return answer_setup_command(reach, name, args, app);
  };
  return run_setup_command(std::move(reach), std::move(name), std::move(args), std::move(app), std::move(answer));
}

Commands program_commands(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                          telemetry::Sender& sender, Commands handed) {
  // The answer is filled in before the run, because the program's run captures it: a caller who
  // hands over only an answer also gets it for blocking commands started through run.
  if (!handed.answer) {
    handed.answer = [&waits, &runner, &sender](std::string_view name, const nlohmann::json& args, const shell::AppHandle& app) {
      return answer_setup_command({.pacing = program_pacing(waits, runner, sender)}, name, args, app);
    };
  }
  if (!handed.run) {
    // The pacing is made inside the call and not when the commands are built. The waits, runner
    // and sender are captured by reference, so they must outlive the returned functions.
    handed.run = [&waits, &runner, &sender, answer = handed.answer](std::string name, nlohmann::json args,
                                                                    shell::AppHandle app) {
      return run_setup_command({.pacing = program_pacing(waits, runner, sender)}, std::move(name), std::move(args),
                               std::move(app), answer);
    };
  }
  return handed;
}

}  // namespace td::setup
