#include "ai/app_events.h"

#include <any>
#include <exception>

#include "base/process_stores.h"
#include "shell/app_shell.h"

namespace td::ai {

namespace {

bool emit_to_registered_app(std::string_view event, const nlohmann::json& payload) {
  const std::any* handle = base::control_app();
  if (!handle) return false;
  const auto* app = std::any_cast<shell::AppHandle>(handle);
  if (!app || !*app) return false;
  try {
    (*app)->emit(event, payload);
  } catch (const std::exception&) {
    // The page may be between loads.
  }
  return true;
}

}  // namespace

base::Slot<AppEvents>& app_events() {
  static base::Slot<AppEvents> slot(AppEvents{.emit = emit_to_registered_app});
  return slot;
}
TD_LIST_SLOT(ai, app_events);

bool emit_app_event(std::string_view event, const nlohmann::json& payload) {
  return app_events().get()->emit(event, payload);
}

}  // namespace td::ai
