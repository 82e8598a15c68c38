#include "entry/services.h"

#include "app/window/bus_pong_route.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/neighbours.h"
#include "app/lifecycle/setup_services.h"
#include "control/control_start.h"
#include "control/direct_api_listener.h"
#include "control/discovery_listener.h"
#include "control/seams/shell_assets.h"
#include "proxy/server/restart_route.h"
#include "webview/eval_routes.h"
#include "webview/webview_setup.h"
#include "workspace/runtime/runtime.h"

namespace td::entry {

void install_services() {
  auto& n = app::neighbours();
  n.start_control_api = [](const shell::AppHandle& app, std::uint16_t port) {
    return control::start_control_server(app, port);
  };
  n.start_discovery_listener = control::start_discovery_listener;
  n.start_direct_api_listener = control::start_direct_api_listener;
  control::seams::install(control::seams::shell_assets());
  n.full_permissions_plugin = [] { return std::optional<shell::Plugin>(webview::full_permissions_plugin()); };
  webview::install_eval_routes();
  app::install_commands();
  app::install_bus_pong_route();
  proxy::install_restart_route();
  app::setup_services().select_runtime = [](const shell::AppHandle&) -> std::expected<std::string, std::string> {
    // One runtime for the life of the process; the commands that drive the machine take it from here.
    static const std::shared_ptr<const workspace::WorkspaceRuntime> runtime = workspace::select_runtime();
    app::place_shared_state(app::SharedState::workspace_runtime);
    return std::string(workspace::runtime_kind_text(runtime->kind()));
  };
}

}  // namespace td::entry
