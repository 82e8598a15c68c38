#include "core/ai/app_events.h"

namespace td::ai {

base::Slot<AppEvents>& app_events() {
  static base::Slot<AppEvents> slot(
      base::unavailable, AppEvents{.emit = [](std::string_view, const nlohmann::json&) { return false; }});
  return slot;
}
TD_LIST_SLOT(ai, app_events);

bool emit_app_event(std::string_view event, const nlohmann::json& payload) {
  return app_events().get()->emit(event, payload);
}

}  // namespace td::ai
