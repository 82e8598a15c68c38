#include "control/route_rows.h"
#include "control/static_page_routes.h"

// Dictation, the reverse proxy restart, the web view's GPU report and the icon.

namespace td::control::routes {

void register_other_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Other", {
      {keys::kPostDictate, &kDictation, "Start or stop dictation."},
      open_to_other_sites({Get, "/favicon.ico", &kPages, "The application icon.", &get_favicon}),
      {keys::kPostProxyRestart, &kProxy, "Restart the local reverse proxy's listener."},
      {keys::kPostTelemetryWebviewGpu, &kGpuTelemetry},
  });
}

}  // namespace td::control::routes
