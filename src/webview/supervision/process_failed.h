#pragma once

// The shell plugin "process-failed": every web view of the application is watched for the end of
// its web process, and its page is brought back (at once, or once memory is back when it is
// short), unless that web view keeps failing.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>

#include <map>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "shell/app_shell.h"
#include "shell/shell.h"
#include "webview/supervision/memory_pressure.h"

namespace td::webview {

struct ProcessFailedOptions {
  std::chrono::seconds reload_window{600};  // at most 3 reloads per web view within it
  std::chrono::milliseconds wait_tick{2000};  // how often a low-memory wait looks again
};

// The reason word for the log and the detail text for the notice.
struct TerminationWords {
  std::string_view word;
  std::string_view detail;
};
TerminationWords termination_words(WebKitWebProcessTerminationReason reason);

// The watch with the recent stops of every web view it watches. It outlives the web views.
class ProcessFailedWatch {
 public:
  using Options = ProcessFailedOptions;
  struct Boundaries {
    base::Clock& clock;
    MemoryPressure& memory;
  };
  explicit ProcessFailedWatch(Boundaries boundaries, Options options = {})
      : clock_(boundaries.clock), memory_(boundaries.memory), options_(options) {}

  // The plugin that watches every web view of the application.
  shell::Plugin plugin();

  // Connects the handler to the web view (main thread) and logs that it watches it; `app` is where
  // its notices go.
  void watch(WebKitWebView* view, const std::string& label, shell::AppHandle app);

  // The limiter: true (and the stop recorded) while the label had fewer than 3 answered stops in
  // the reload window before `now` (the clock's now when not given).
  bool may_reload(const std::string& label, base::TimePoint now);
  bool may_reload(const std::string& label) { return may_reload(label, clock_.now()); }

  const Options& options() const { return options_; }
  MemoryPressure& memory() const { return memory_; }
  base::TimePoint now() const { return clock_.now(); }

 private:
  base::Clock& clock_;
  MemoryPressure& memory_;
  const Options options_;
  base::Guarded<std::map<std::string, std::vector<base::TimePoint>>> recent_stops_;
};

}  // namespace td::webview
