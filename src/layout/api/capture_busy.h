#pragma once

// While a native screen recording runs, screenshots taken through the editor page are
// unreliable. A recorder announces itself with "recording-active.json" in the application data
// folder; the screenshot route asks here before it captures anything and, while a recording is
// active, refuses with the ways of taking a screenshot that coexist with one.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "layout/api/api_answers.h"

namespace td::layout {

// The source of an active recording: the marker's "source" text ("a native recording" when it
// has none), unless the marker is missing, unreadable, not JSON or stale ("expires_at", whole
// seconds since the epoch, reached; 0, absent or of another kind never goes stale). Blocking
// (reads a file). `now` is the route's clock's wall time.
std::optional<std::string> active_recording_marker(base::WallTime now);

// 200 {"_hint", "alternatives", "error": "capture_busy", "ok": false, "reason", "retry_after_ms"}.
ApiAnswer capture_busy_body(std::string_view source, std::string_view scope);

}  // namespace td::layout
