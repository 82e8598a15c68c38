#include "control/route_rows.h"

// The test harness's routes and the developers' probes.

namespace td::control::routes {

void register_test_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Test & Dev", {
      {keys::kPostDebugShowAuthCaption, &kDev},
      {keys::kPostDebugZorderProbe, &kDev},
      {keys::kPostDevEmitEvent, &kDev},
      {keys::kPostTestClickUia, &kTest, "Click a button found by its accessible name."},
      {keys::kPostTestDumpState, &kTest, "Write a diagnostic bundle to a folder."},
      {keys::kPostTestFocus, &kTest, "Focus Tessaren or a window matching a title."},
      {keys::kGetTestHelp, &kTest, "List the test routes."},
      {keys::kGetTestInstallSteps, &kTest},
      {keys::kGetTestProbeDialogs, &kTest, "List windows that block the set-up cascade."},
      {keys::kPostTestResetCascade, &kTest, "Delete the step store and emit the set-up reset event."},
      {keys::kPostTestScreenshotTdWindow, &kTest, "Capture Tessaren's own window to a PNG file."},
      {keys::kGetTestSetupSteps, &kTest, "The raw step store and its summary."},
      {keys::kGetTestWindowTree, &kTest, "Enumerate the visible top-level windows."},
  });
}

}  // namespace td::control::routes
