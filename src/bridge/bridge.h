#pragma once

// What the rest of the program calls of the companion bridge app's client and supervision.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::bridge {

// Keeps the bridge app installed, running, updated and attached to the workspace relay;
// returns at once.
void start_supervision(const shell::AppHandle& app);

// When the set-up flag asks for it, shows the bridge app's window once it answers.
void show_window_on_launch(const shell::AppHandle& app);

// The bridge app's version, none when it does not answer.
std::optional<std::string> version();

// Sends one verb with its arguments to the bridge app (5 s): its JSON answer or why not. Goes
// through the client below.
std::expected<nlohmann::json, std::string> send_command(const std::string& verb, const nlohmann::json& args);

// Releases the bridge app and waits for the release to finish.
void release_blocking();

// What set-up asks of the bridge app's client. This build holds no client: the fallbacks say the
// app is not there, and installing it fails "not available in this build".
struct BridgeClient {
  // The app's loopback API answers.
  std::function<bool()> is_alive;
  // Its launcher script is in the user's data folder.
  std::function<bool()> installed;
  // The installed version from the launcher's file name; none when the name carries none.
  std::function<std::optional<std::string>()> installed_version;
  // A process of the app runs (walks the process table).
  std::function<bool()> process_running;
  // Installs the newest published build: its version; none when nothing is published for this
  // user; or why not.
  std::function<std::expected<std::optional<std::string>, std::string>()> install_latest;
  // Starts the installed app hidden in the tray.
  std::function<std::expected<void, std::string>()> start_hidden;
  // A command inside the workspace reached the app: an object whose boolean "ok" says so.
  std::function<nlohmann::json()> check_workspace_direct;
  // One verb with its arguments: the app's JSON answer or why not.
  std::function<std::expected<nlohmann::json, std::string>(const std::string& verb, const nlohmann::json& args)> send;
};
base::Slot<BridgeClient>& bridge_client();

// The companion app's install-or-upgrade run (the process was started with
// --check-and-upgrade-vb or --check-and-upgrade-vd): the exit status the process ends with.
int run_installer_check(std::span<const std::string> args);

}  // namespace td::bridge
