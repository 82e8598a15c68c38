#pragma once

// The application's pages as the engine's background tasks reach them: one event for every page
// of the application registered at start (a toast, the editor frame's reload). A task that runs
// outside any request holds no application handle of its own.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

// Emits the event; false when no application is registered. A page that cannot take the event
// drops it: that is not the caller's failure.
bool emit_app_event(std::string_view event, const nlohmann::json& payload);

// Where the events go: the control API's application (entry/services.cpp installs
// emit_to_control_app, which td_ai_census defines since td_ai does not link the control API);
// a test records them here.
struct AppEvents {
  std::function<bool(std::string_view event, const nlohmann::json& payload)> emit;
};
base::Slot<AppEvents>& app_events();

// Emits to control::control_app(); false when it holds no application.
bool emit_to_control_app(std::string_view event, const nlohmann::json& payload);

}  // namespace td::ai
