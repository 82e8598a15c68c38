#pragma once

// The two launch tasks that continue set-up without the user: the launch-time resume (a fresh,
// half-built or just-wiped workspace runs the cascade; a complete one only checks its image's
// version) and the post-reboot resume (a "reboot-state.json" left before a computer restart asks
// the page to run set-up from the recorded step).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::setup {

struct ResumeTiming {
  std::chrono::milliseconds launch_delay{5000};
  std::chrono::milliseconds launch_panel_shown{1500};
  std::chrono::milliseconds reboot_delay{4000};
  std::chrono::milliseconds reboot_panel_shown{1500};
};

// The pauses the launch tasks start with; a test shortens or lengthens them.
base::Slot<ResumeTiming>& launch_resume_timing();

// What the launch-time resume reaches of other parts; the real ones by default, a test puts
// stand-ins here. The blocking members run on the blocking pool.
struct ResumeNeighbours {
  std::function<std::string()> session_check;  // "valid", "missing", "dead" or "unknown"
  std::function<std::string()> derived_state;
  std::function<boost::asio::awaitable<nlohmann::json>(shell::AppHandle app, bool force)> run_all;
  std::function<void(const shell::AppHandle& app)> start_code_server_updates;
  std::function<std::optional<std::string>()> installed_version;
  std::function<std::string()> image_tag;
  std::function<bool(const std::string& installed)> image_is_current;
  std::function<void(const std::string& installed, const std::string& expected)> set_pending_migration;
  std::function<void()> clear_pending_migration;
  // The audit record, or null when there is none.
  std::function<nlohmann::json()> migration_audit;
  std::function<void(nlohmann::json audit)> set_pending_migration_audit;
};
base::Slot<ResumeNeighbours>& resume_neighbours();

// Each runs once and ends.
boost::asio::awaitable<void> launch_time_resume(shell::AppHandle app, ResumeTiming timing);
boost::asio::awaitable<void> post_reboot_resume(shell::AppHandle app, ResumeTiming timing);

}  // namespace td::setup
