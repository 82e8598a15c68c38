#pragma once

#include <nlohmann/json.hpp>

// The screenshot, viewport capture and native recording routes.

namespace td::control {

// {"error": "native recording is not available on Linux", "ok": false}
nlohmann::json recording_refusal();
// {"ok": true, "recording": false}
nlohmann::json recording_idle();
// Nothing records, so any way of capturing may be used.
nlohmann::json capture_availability_json();

void install_capture_routes();

}  // namespace td::control
