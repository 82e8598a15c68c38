#pragma once

// What the rest of the program calls of set-up: the pages' set-up commands and the skills keeper,
// with the first-run intro, the launch-time set-up tasks and the handlers of the pages'
// workspace-update events of the launch library (setup/launch/first_run.h, launch_tasks.h).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/slot.h"
#include "setup/cascade/cascade_timing.h"
#include "setup/launch/first_run.h"
#include "setup/launch/launch_tasks.h"
#include "shell/app_shell.h"

namespace td::setup {

// Answers keep the member order of the records they carry (the panel rows, the step states).
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// What the commands reach and wait: the cascade's pacing (its clock, pauses, step table and the
// workspace's parts on the service waits) for the commands that run steps, and how long the
// networking commands let the stopped machine settle before refreshing its environment.
struct CommandReach {
  CascadePacing pacing;
  std::chrono::milliseconds restart_settle{4000};
};

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text. For the
// commands the pages ask on the main thread; it may block as long as the command's own work.
Answer answer_command(const CommandReach& reach, std::string_view name, const nlohmann::json& args,
                      const shell::AppHandle& app);

// The same for a command that runs as a task: awaited, so that a command that waits for set-up's
// steps holds no thread meanwhile; a command without such a wait is answer_command on the
// blocking pool.
boost::asio::awaitable<Answer> run_command(CommandReach reach, std::string name, nlohmann::json args,
                                           shell::AppHandle app);

// The commands above as the command table reaches them: `answer` for the commands the pages ask on
// the main thread, `run` for those that run as a task; the program's own where a caller leaves one
// empty (program_commands fills it in).
struct Commands {
  using AnswerFn = std::function<Answer(std::string_view name, const nlohmann::json& args, const shell::AppHandle& app)>;
  using RunFn = std::function<boost::asio::awaitable<Answer>(std::string name, nlohmann::json args, shell::AppHandle app)>;
  AnswerFn answer;
  RunFn run;
};
// `handed` with what it leaves empty made the program's own, on the program's pacing over `waits`
// with its events sent by `sender` (both live for the process) taken as each command starts: the step bodies entry installed by
// then. The program's run awaits the commands that wait for set-up's steps and hands every other
// one to `answer` (the one handed, else the program's) on the blocking pool.
// The commands' machine work runs through `runner`, which lives for the process too.
Commands program_commands(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                          telemetry::Sender& sender, Commands handed = {});

// Keeps the agents' skill files in the workspace current, pausing on the clock (which lives for
// the process); returns at once.
void start_skills_keeper(const shell::AppHandle& app, base::Clock& clock);
}  // namespace td::setup
