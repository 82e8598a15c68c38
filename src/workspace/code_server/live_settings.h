#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dispatch.h"

// Changed editor settings applied to the running editor through its extension, after the
// settings file in the workspace was merged.

namespace td::workspace {

// The settings to push: the names of the report's `changed` object, else of the requested
// settings; only those the request gives a value, in ascending order.
std::vector<std::string> live_setting_names(const nlohmann::json& report, const nlohmann::json& settings);

// Each chosen setting posted to the extension's "/config" (4 s each); the map of name to the
// answer's `value`, null where the extension did not take it. Never fails.
boost::asio::awaitable<nlohmann::json> push_vscode_settings_live(control::SharedApp app, nlohmann::json report,
                                                                 nlohmann::json settings);

}  // namespace td::workspace
