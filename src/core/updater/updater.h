#pragma once

// What the rest of the program calls of the updater and the maintenance commands: the pages'
// commands, the version it compares with release manifests, the update loop, the announcement
// after an update, saving the editor before an exit and the handlers of the pages' update events.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/slot.h"

namespace td::updater {

// This build's version as compared with release manifests (for package installs the installed
// package's version with its revision).
std::string own_update_version(const std::string& version);

// The periodic update loop, for the life of the process; returns at once.
void start_supervisor(const shell::AppHandle& app, const std::string& version);

// The signed-in user changed: the update loop checks again for the new user; returns at once.
void identity_changed();

// After a relaunch that installed an update, tells the user once that the new version runs.
void announce_update_after_relaunch(const shell::AppHandle& app);

// Unloads the editor page so that the editor saves its open files. The caller waits for it a
// bounded time.
void save_editor_for_exit(const shell::AppHandle& app);

// The handlers of the pages' events "updater-check-now" and "updater-apply".
void on_check_now(const shell::AppHandle& app, const nlohmann::json& payload);
void on_apply(const shell::AppHandle& app, const nlohmann::json& payload);

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text.
std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app);

// The parts above that fetch, install and reach the pages, the workspace and the shell: they live
// in the library above this one, installed at start, and by a test in their place.
struct Engine {
  std::function<void(const shell::AppHandle&, const std::string&)> start_supervisor;
  std::function<void()> identity_changed;
  std::function<void(const shell::AppHandle&)> announce_update_after_relaunch;
  std::function<void(const shell::AppHandle&)> save_editor_for_exit;
  std::function<void(const shell::AppHandle&, const nlohmann::json&)> on_check_now;
  std::function<void(const shell::AppHandle&, const nlohmann::json&)> on_apply;
  std::function<std::expected<nlohmann::json, std::string>(std::string_view, const nlohmann::json&,
                                                           const shell::AppHandle&)>
      answer_command;
};
base::Slot<Engine>& engine();

}  // namespace td::updater
