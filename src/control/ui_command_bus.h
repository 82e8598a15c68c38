#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

// The UI command bus of the control API: the main window's page publishes the UI actions it
// offers (POST /ui/_sync), callers list them (GET /ui/actions) and run one (POST /ui/invoke),
// which is relayed to the page as the event "tessaren-ui-command" and answered by the page on
// POST /ui/_result.

namespace td::control {

// Puts the bus's four handlers behind their routes.
void install_ui_command_bus_routes();

// The registry as the page last published it (the empty array until it did).
nlohmann::json ui_action_registry();

// The boot id of the page that published last ("" until one did): a new id means a new page load.
std::string ui_frontend_boot_id();

}  // namespace td::control
