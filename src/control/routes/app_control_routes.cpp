#include "control/routes/route_families.h"

// Restarting the application and the reverse proxy, dictation and the web view's GPU report.

namespace td::control::routes {
namespace {

constexpr Feature kProxy{"proxy", "The reverse proxy restart"};
constexpr Feature kDictation{"desktop", "Dictation"};
constexpr Feature kGpuTelemetry{"telemetry", "Web-view GPU telemetry"};
constexpr Feature kRestart{"app", "Restarting the application"};

}  // namespace

void register_app_control_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kProxy, {
      {Post, "/proxy/restart"},
  });
  add_rows(table, kDictation, {
      {Post, "/dictate"},
  });
  add_rows(table, kGpuTelemetry, {
      {Post, "/telemetry/webview-gpu"},
  });
  add_rows(table, kRestart, {
      {Post, "/app/relaunch-frontend"},
      {Post, "/app/restart"},
  });
}

}  // namespace td::control::routes
