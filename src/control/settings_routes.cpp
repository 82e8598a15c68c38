#include "control/route_rows.h"

// The reflection of editor settings.

namespace td::control::routes {

void register_settings_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Settings", {
      {keys::kGetSettingsExternalChanges, &kEditorState},
      {keys::kPostSettingsRebroadcast, &kEditorState},
  });
}

}  // namespace td::control::routes
