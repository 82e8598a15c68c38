#include "control/seams/ui_handlers.h"

namespace td::control::seams::defaults {

boost::asio::awaitable<nlohmann::json> dock_command(SharedApp, std::string, nlohmann::json, std::chrono::seconds) {
  co_return nlohmann::json{{"error", "the dock is not available in this build"}, {"ok", false}};
}

boost::asio::awaitable<nlohmann::json> push_vscode_settings_live(SharedApp, nlohmann::json, nlohmann::json) {
  co_return nlohmann::json{{"error", "pushing settings into the running editor is not available in this build"},
                           {"ok", false}};
}

}  // namespace td::control::seams::defaults
