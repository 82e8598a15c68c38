#include "control/routes/route_rows.h"

// The test harness's routes and the developers' probes.

namespace td::control::routes {

void register_test_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Test & Dev", {
      {Post, "/debug/show-auth-caption", &kDev},
      {Post, "/debug/zorder-probe", &kDev},
      {Post, "/dev/emit-event", &kDev},
      {Post, "/test/click-uia", &kTestLater, "Click a button found by its accessible name."},
      {Post, "/test/dump-state", &kTestLater, "Write a diagnostic bundle to a folder."},
      {Post, "/test/focus", &kTestLater, "Focus Tessaren or a window matching a title."},
      {Get, "/test/help", &kTestLater, "List the test routes."},
      {Get, "/test/install-steps", &kTestLater},
      {Get, "/test/probe-dialogs", &kTestLater, "List windows that block the set-up cascade."},
      {Post, "/test/reset-cascade", &kTestLater, "Delete the step store and emit the set-up reset event."},
      {keys::kPostTestScreenshotTdWindow, &kTest, "Capture Tessaren's own window to a PNG file."},
      {Get, "/test/setup-steps", &kTestLater, "The raw step store and its summary."},
      {Get, "/test/window-tree", &kTestLater, "Enumerate the visible top-level windows."},
  });
}

}  // namespace td::control::routes
