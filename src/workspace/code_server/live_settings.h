#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "core/workspace/exec/extension_http.h"

// Changed editor settings applied to the running editor through its extension, after the
// settings file in the workspace was merged.

namespace td::workspace {

// The settings to push: the names of the report's `changed` object, else of the requested
// settings; only those the request gives a value, in ascending order.
std::vector<std::string> live_setting_names(const nlohmann::json& report, const nlohmann::json& settings);

// Each chosen setting posted to the extension's "/config" (4 s each); the map of name to the
// answer's `value`, null where the extension did not take it. Never fails. The posts go to the
// extension the peers trust, with their token; the peers outlive the push.
boost::asio::awaitable<nlohmann::json> push_vscode_settings_live(const ExtensionPeers& peers, control::SharedApp app,
                                                                 nlohmann::json report, nlohmann::json settings);

}  // namespace td::workspace
