#pragma once

// The main window "td": the one window that shows the shell page, with the policies that decide
// what its web view may load or open.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"
#include "shell/window.h"

namespace td::app {

inline constexpr std::string_view kMainWindowLabel = "td";
inline constexpr std::string_view kMainWindowTitle = "Velk Tessaren";

// The shell page's address: the embedded index page, or TD_DEV_SHELL when it holds a URL.
std::string shell_page_url();

// The logical inner size from the primary monitor's work area (logical pixels), when known.
struct LogicalSize {
  double width = 1400, height = 900;
};
LogicalSize default_main_window_size(std::optional<LogicalSize> work_area);

// Stores the web engine's extra arguments once (the first store wins).
void set_webview2_browser_args(std::string args);
std::string webview2_browser_args();

// Builds (or re-builds) the main window. Main thread. Windows left by an earlier build are asked
// to close first and the build goes on 200 ms later on the main loop; `created` then gets the
// window, or nothing when neither it nor a fallback window exists. The window's waits and time
// reads go by the clock, and its close to the tray is reported on `telemetry`; both outlive it.
using MainWindowCreated = std::function<void(const std::shared_ptr<shell::Window>&)>;
void create_td_main_window(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry,
                           MainWindowCreated created = {});

}  // namespace td::app
