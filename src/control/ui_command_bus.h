#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The UI command bus of the control API: the main window's page publishes the UI actions it
// offers (POST /ui/_sync), callers list them (GET /ui/actions) and run one (POST /ui/invoke),
// which is relayed to the page as the event "tessaren-ui-command" and answered by the page on
// POST /ui/_result.

namespace td::control {

// The td-toast event of POST /ui/toast for its body: all seven members with their defaults; none
// when the message is missing or blank.
std::optional<nlohmann::json> toast_payload(const nlohmann::json& body);

// Puts the bus's and the toasts' handlers behind their routes.
void install_ui_command_bus_routes();

// POST /window/show, /window/foreground and /window/close.
void install_window_routes();

// The registry as the page last published it (null until it did).
nlohmann::json ui_action_registry();

// The boot id of the page that published last ("" until one did): a new id means a new page load.
std::string ui_frontend_boot_id();

}  // namespace td::control
