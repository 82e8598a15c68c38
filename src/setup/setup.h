#pragma once

// What the rest of the program calls of set-up: the pages' set-up commands, the first-run
// intro, the launch-time set-up tasks, the skills keeper and the handlers of the pages'
// workspace-update events.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::setup {

// Answers keep the member order of the records they carry (the panel rows, the step states).
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text. For the
// commands the pages ask on the main thread; it may block as long as the command's own work.
Answer answer_command(std::string_view name, const nlohmann::json& args, const shell::AppHandle& app);

// The same for a command that runs as a task: awaited, so that a command that waits for set-up's
// steps holds no thread meanwhile; a command without such a wait is answer_command on the
// blocking pool.
boost::asio::awaitable<Answer> run_command(std::string name, nlohmann::json args, shell::AppHandle app);

// The commands above, replaceable by a test.
struct Commands {
  std::function<Answer(std::string_view name, const nlohmann::json& args, const shell::AppHandle& app)> answer;
  std::function<boost::asio::awaitable<Answer>(std::string name, nlohmann::json args, shell::AppHandle app)> run;
};
base::Slot<Commands>& commands();

// The window set-up and a second start bring forward: the main window ("td", else "main"); none
// when neither exists.
std::optional<std::string> foreground_target(const shell::AppHandle& app);

// Whether the first-run intro is to be shown (the main window then skips saved geometry).
bool is_first_run();

// Keeps the agents' skill files in the workspace current; returns at once.
void start_skills_keeper(const shell::AppHandle& app);
// What the application knows at start that the launch-time tasks act on.
struct LaunchFacts {
  // The previous run ended without its clean-shutdown marker: the editor layout is healed.
  bool prev_run_unclean = false;
};
// The launch-time set-up tasks (queued triggers, start-up resume, editor and agent preparation,
// workspace update checks); returns at once.
void start_launch_tasks(const shell::AppHandle& app, LaunchFacts facts = {});
// Resumes set-up after a reboot; returns at once.
void start_post_reboot_resume(const shell::AppHandle& app);

// The handlers of the pages' events "workspace-check-updates" and "workspace-apply-updates".
void on_workspace_check_updates(const shell::AppHandle& app, const nlohmann::json& payload);
void on_workspace_apply_updates(const shell::AppHandle& app, const nlohmann::json& payload);

}  // namespace td::setup
