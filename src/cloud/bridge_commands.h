#pragma once

// The pages' commands that reach the companion bridge app, and the short outcome text of a bridge
// notification verb for the log.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace td::cloud {

// Opens the URL in the bridge app's automated browser (session and profile "td-browse"), else
// hands it to velk-bridge-cli (cut after 60 s).
std::expected<nlohmann::json, std::string> open_in_vrix(const std::string& url);

// "ok", "REFUSED: <reason>" or "failed: <error>".
std::string vb_outcome(const std::expected<nlohmann::json, std::string>& result);

}  // namespace td::cloud
