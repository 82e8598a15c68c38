#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/seams/seam.h"

// Seam to the control API's UI handlers: the dock wire that asks the main window's page and
// waits for its answer on POST /dock/result.

namespace td::control::seams {

namespace defaults {
boost::asio::awaitable<nlohmann::json> dock_command(SharedApp app, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit);
}

struct UiHandlers {
  // Sends one dock command and waits up to the limit for the page's answer, which is returned
  // unchanged; a time-out answers {"ok": false, "pending": true, ...}. The default answers
  // {"error": "the dock is not available in this build", "ok": false}.
  boost::asio::awaitable<nlohmann::json> (*dock_command)(SharedApp app, std::string action, nlohmann::json args,
                                                         std::chrono::seconds limit) = &defaults::dock_command;
};

}  // namespace td::control::seams
