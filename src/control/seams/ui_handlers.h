#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/seams/seam.h"

// Seam to the control API's UI handlers: the dock wire that asks the main window's page and
// waits for its answer on POST /dock/result, and the live push of editor settings.

namespace td::control::seams {

namespace defaults {
boost::asio::awaitable<nlohmann::json> dock_command(SharedApp app, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit);
boost::asio::awaitable<nlohmann::json> push_vscode_settings_live(SharedApp app, nlohmann::json merge_report,
                                                                 nlohmann::json settings);
}

struct UiHandlers {
  // Sends one dock command and waits up to the limit for the page's answer, which is returned
  // unchanged; a time-out answers {"ok": false, "pending": true, ...}. The default answers
  // {"error": "the dock is not available in this build", "ok": false}.
  boost::asio::awaitable<nlohmann::json> (*dock_command)(SharedApp app, std::string action, nlohmann::json args,
                                                         std::chrono::seconds limit) = &defaults::dock_command;
  // Pushes merged editor settings (the merge report and the requested settings) into the running
  // editor; the JSON it answers is returned to the caller unchanged. The default answers
  // {"error": "pushing settings into the running editor is not available in this build", "ok": false}.
  boost::asio::awaitable<nlohmann::json> (*push_vscode_settings_live)(SharedApp app, nlohmann::json merge_report,
                                                                      nlohmann::json settings) =
      &defaults::push_vscode_settings_live;
};

}  // namespace td::control::seams
