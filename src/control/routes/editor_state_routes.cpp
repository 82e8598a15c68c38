#include "control/routes/route_families.h"

// The editor state machine and the reflection of editor settings.

namespace td::control::routes {
namespace {

constexpr Feature kEditorState{"ai", "The editor state machine"};

}  // namespace

void register_editor_state_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kEditorState, {
      {Post, "/editor/audit-prompt"},
      {Post, "/editor/bars"},
      {Post, "/editor/normalize"},
      {Get, "/editor/state"},
      {Get, "/settings/external-changes"},
      {Post, "/settings/rebroadcast"},
  });
}

}  // namespace td::control::routes
