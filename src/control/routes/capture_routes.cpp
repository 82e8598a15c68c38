#include "control/routes/route_families.h"

// Screenshots, viewport capture, native recording and the annotate tool.

namespace td::control::routes {
namespace {

constexpr Feature kAnnotate{"desktop", "The annotate tool"};
constexpr Feature kCapture{"diagnostics", "Screenshots and recording"};

}  // namespace

void register_capture_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kAnnotate, {
      {Post, "/annotate"},
      {Get, "/annotate/hotkey"},
      {Post, "/annotate/hotkey"},
  });
  add_rows(table, kCapture, {
      {Get, "/capture/availability"},
      {Get, "/capture/viewport"},
      {Get, "/recording/native/capabilities"},
      {Post, "/recording/native/reset"},
      {Get, "/recording/native/sources"},
      {Post, "/recording/native/start"},
      {Get, "/recording/native/status"},
      {Post, "/recording/native/stop"},
      {Post, "/screenshot"},
      {Post, "/shot"},
  });
}

}  // namespace td::control::routes
