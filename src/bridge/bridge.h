#pragma once

// What the rest of the program calls of the companion bridge app's client and supervision.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

namespace td::bridge {

// Keeps the bridge app installed, running, updated and attached to the workspace relay;
// returns at once.
void start_supervision(const shell::AppHandle& app);

// When the set-up flag asks for it, shows the bridge app's window once it answers.
void show_window_on_launch(const shell::AppHandle& app);

// The bridge app's version, none when it does not answer.
std::optional<std::string> version();

// Sends one verb with its arguments to the bridge app (5 s): its JSON answer or why not.
std::expected<nlohmann::json, std::string> send_command(const std::string& verb, const nlohmann::json& args);

// Releases the bridge app and waits for the release to finish.
void release_blocking();

// The companion app's install-or-upgrade run (the process was started with
// --check-and-upgrade-vb or --check-and-upgrade-vd): the exit status the process ends with.
int run_installer_check(std::span<const std::string> args);

}  // namespace td::bridge
