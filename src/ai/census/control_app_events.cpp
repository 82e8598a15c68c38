#include <exception>

#include "core/ai/app_events.h"
#include "control/control_start.h"
#include "shell/app_shell.h"

namespace td::ai {

bool emit_to_control_app(std::string_view event, const nlohmann::json& payload) {
  const shell::AppHandle app = control::control_app().get()->app;
  if (!app) return false;
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
    // The page may be between loads.
  }
  return true;
}

}  // namespace td::ai
