#include "entry/services.h"

#include "app/neighbours.h"
#include "control/control_start.h"
#include "control/direct_api_listener.h"
#include "control/discovery_listener.h"
#include "control/seams/shell_assets.h"

namespace td::entry {

void install_services() {
  auto& n = app::neighbours();
  n.start_control_api = [](const shell::AppHandle& app, std::uint16_t port) {
    return control::start_control_server(app, port);
  };
  n.start_discovery_listener = control::start_discovery_listener;
  n.start_direct_api_listener = control::start_direct_api_listener;
  control::seams::install(control::seams::shell_assets());
}

}  // namespace td::entry
