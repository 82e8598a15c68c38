#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "control/dispatch.h"

// The dock command wire of the control API's UI handlers: asks the main window's page and waits
// for its answer on POST /dock/result. This build has no dock yet; a test installs its own.

namespace td::control {

struct DockWire {
  // Sends one dock command and waits up to the limit for the page's answer, which is returned
  // unchanged; a time-out answers {"ok": false, "pending": true, ...}. Without a dock:
  // {"error": "the dock is not available in this build", "ok": false}.
  boost::asio::awaitable<nlohmann::json> (*command)(SharedApp app, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit);
};
base::Slot<DockWire>& dock_wire();

}  // namespace td::control
