#pragma once

// The shell plugin "process-failed": every web view of the application is watched for the end of
// its web process, and its page is brought back (at once, or once memory is back when it is
// short), unless that web view keeps failing.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "shell/app_shell.h"
#include "shell/shell.h"

namespace td::webview {

struct ProcessFailedTiming {
  std::chrono::seconds reload_window{600};  // at most 3 reloads per web view within it
  std::chrono::milliseconds wait_tick{2000};  // how often a low-memory wait looks again
};
base::Slot<ProcessFailedTiming>& process_failed_timing();

// The reason word for the log and the detail text for the notice.
struct TerminationWords {
  std::string_view word;
  std::string_view detail;
};
TerminationWords termination_words(WebKitWebProcessTerminationReason reason);

shell::Plugin process_failed_watch_plugin();

// Connects the handler to the web view (main thread) and logs that it watches it; `app` is where
// its notices go.
void watch_process_failed(WebKitWebView* view, const std::string& label, shell::AppHandle app);

// The limiter: true (and the stop recorded) while the label had fewer than 3 answered stops in
// the reload window before `now`.
bool may_reload(const std::string& label,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void forget_recent_stops_for_tests();

}  // namespace td::webview
