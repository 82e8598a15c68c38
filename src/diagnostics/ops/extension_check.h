#pragma once

// A few minutes after each start, one look at which of the editor extensions the product relies
// on are missing from the workspace, with a toast that names the install command.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "workspace/exec/editor_exec.h"

namespace td::diagnostics {

// The check's wait and limit, and how it lists the installed set; tests shorten and fake them.
struct ExtensionCheckTiming {
  std::chrono::milliseconds first_delay = std::chrono::seconds(180);
  std::chrono::milliseconds list_limit = std::chrono::seconds(30);
  std::function<boost::asio::awaitable<workspace::ExecResult>(std::string script)> list;
};
base::Slot<ExtensionCheckTiming>& extension_check_timing();

// What the check does with one listing (the installed identifiers, or why there are none).
void judge_installed_extensions(const std::optional<std::string>& installed);

// A toast to every window when the application is registered; always logged.
void pane_toast(const std::string& kind, const std::string& message, const std::string& detail,
                std::uint64_t duration_ms, const std::string& group);

boost::asio::awaitable<void> extension_check();
// Starts the check, detached; returns at once.
void spawn_extension_check();

}  // namespace td::diagnostics
