#pragma once

// System care's actions, the background install of system updates with its progress, and the
// check-and-notify run the pages hear about.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

#include "syscare/care_refusal.h"
#include "syscare/host_paths.h"

namespace td::syscare {

// Runs one action by its exact name and answers what is true afterwards, or why it did not run
// (never an error status).
boost::asio::awaitable<CareOutcome<nlohmann::json>> act(const CareHost& host, shell::AppHandle app, std::string action, nlohmann::json body);

// Restarts the application after the host's pause, so an answer sent now leaves first.
void restart_after_answer(const CareHost& host, const shell::AppHandle& app);

// The joined check, then the notices that are news for the person (event "td-system-care").
boost::asio::awaitable<std::vector<nlohmann::json>> check_and_notify(const CareHost& host, shell::AppHandle app);

// The background install; RUNNING already holds its starting record.
boost::asio::awaitable<void> install_updates(const CareHost& host, shell::AppHandle app);

struct StepResult {
  bool ok = false;
  std::string text;  // the line that best explains the outcome
};
// One package-tool command, its progress lines turned into percentages as they arrive.
boost::asio::awaitable<StepResult> run_with_progress(shell::AppHandle app, std::string program,
                                                     std::vector<std::string> args);

// A package tool's progress line as a percentage, or none.
std::optional<std::uint64_t> progress_of(std::string_view line);
// Shows the percentage on the launcher icon (capped at 100), or hides the bar; returns at once.
void set_taskbar_progress(std::optional<std::uint64_t> percent);

// The content to write over the user's update-notifier autostart override, or none to leave it.
std::optional<std::string> update_notifier_override(std::optional<std::string_view> present);
boost::asio::awaitable<void> quiet_update_notifier(const CareHost& host);

// The system-care and restart routes of the control API, on this host; the launch's start of the
// checks (start()) runs on it too.
void install_system_routes(const CareHost& host);

}  // namespace td::syscare
