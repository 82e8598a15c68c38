#pragma once

// Brings the main window's page back after its web process ended: ends the dead page's extension
// hosts inside the workspace, reloads the page and tells the user what happened. A page that ends
// again within 30 s is reloaded after a pause instead of at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::shell {
class Window;
}

namespace td::webview {

struct PageRecoveryTiming {
  std::chrono::milliseconds repeat_delay{30'000};  // the pause before reloading a page that ended again
  std::chrono::milliseconds notice_delay{8'000};   // from the reload to the notice
  unsigned later_sweeps = 24;                      // attempts of the second sweep
};
base::Slot<PageRecoveryTiming>& page_recovery_timing();

// The notice text for a termination reason and the available-memory fraction.
std::string display_restart_message(const std::string& reason, std::optional<double> fraction);

// Main thread; returns at once, the work runs as a task. `app` is where the notices go.
void on_web_process_terminated(std::shared_ptr<shell::Window> main, const std::string& reason, shell::AppHandle app);

// Forgets the previous termination (tests only).
void forget_last_termination_for_tests();

}  // namespace td::webview
