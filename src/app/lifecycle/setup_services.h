#pragma once

// The services the set-up callback starts that other subsystems provide. Each default logs (or
// answers) "not available in this build"; the subsystem that provides the service replaces it
// when it lands (set the member before the application runs).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

namespace td::app {

using Service = std::function<void(const shell::AppHandle&)>;
using EventHandler = std::function<void(const shell::AppHandle&, const nlohmann::json& payload)>;
using CallbackResult = std::expected<nlohmann::json, std::string>;

// A service of another subsystem that is not part of this build: logs that once per call.
Service unavailable_service(std::string name);
EventHandler unavailable_handler(std::string event);

struct SetupServices {
  Service launch_policy_watch = unavailable_service("start-at-login watch");
  std::function<void(std::function<CallbackResult(bool)>)> register_dictate = [](auto) {};
  std::function<CallbackResult(const shell::AppHandle&, bool)> dictate_toggle;
  Service linux_front_register = unavailable_service("front-window hooks");
  Service announce_update_after_relaunch = unavailable_service("after-update announcement");
  std::function<void(std::function<CallbackResult(bool)>)> register_linux_host = [](auto) {};
  std::function<CallbackResult(const shell::AppHandle&)> host_setup_apply;
  std::function<CallbackResult()> host_setup_check;
  Service host_setup_start = unavailable_service("host preparation");
  Service annotate_start_hotkeys = unavailable_service("annotate hotkeys");
  std::function<void(std::function<CallbackResult(std::optional<bool>)>)> register_annotate_hotkey = [](auto) {};
  std::function<CallbackResult()> annotate_hotkey_status;
  std::function<CallbackResult(bool)> annotate_hotkey_set;

  // The handlers of the pages' events, by event name (the set-up callback fixes their order).
  std::map<std::string, EventHandler, std::less<>> event_handlers;
  EventHandler tbw_close_tab = unavailable_handler("tbw-close");
  EventHandler updater_apply = unavailable_handler("updater-apply");
  Service show_main_window;  // the tray's "show"; default: focus or re-create the main window

  std::function<std::string(const std::string& version)> own_update_version = [](const std::string& v) { return v; };
  std::function<void(const shell::AppHandle&, const std::string& version)> updater_supervisor =
      [](const shell::AppHandle&, const std::string&) {};
  Service reconnect_watch = unavailable_service("reconnect-dialog watch");
  Service orphan_sweep = unavailable_service("orphan sweep");
  Service system_care = unavailable_service("system care");
  Service oom_steering = unavailable_service("OOM steering");
  Service ext_host_watch = unavailable_service("extension-host watch");
  Service desktop_pins = unavailable_service("launcher pins");
  Service skills_keeper = unavailable_service("skills keeper");
  // The workspace runtime's kind name ("NspawnHost").
  std::function<std::expected<std::string, std::string>(const shell::AppHandle&)> select_runtime;
  Service disk_reclaim_resume = unavailable_service("disk-reclaim resume");
  std::function<std::expected<void, std::string>(const shell::AppHandle&)> install_tray;
  Service companion_supervision = unavailable_service("companion-app supervision");
  std::function<bool(std::uint64_t min_interval_seconds)> refresh_remote_sample_prompts = [](std::uint64_t) {
    return false;
  };
  Service companion_show_on_launch = unavailable_service("companion-app window at launch");
  std::function<std::optional<std::string>()> bridge_version = [] { return std::optional<std::string>(); };
  Service launch_setup_tasks = unavailable_service("launch-time set-up tasks");
  // Binds the development file server when a build folder exists; true when it serves.
  std::function<bool(const shell::AppHandle&)> dev_file_server = [](const shell::AppHandle&) { return false; };
  std::function<void(const shell::AppHandle&)> ai_thread_workers = unavailable_service("AI-thread workers");
  Service workspace_watchdog = unavailable_service("workspace-machine watchdog");
  Service clock_watch = unavailable_service("clock watch");
  Service post_reboot_resume = unavailable_service("post-reboot resume");
};

SetupServices& setup_services();

}  // namespace td::app
