#pragma once

// The runtime record this instance publishes to the signed-in user's cloud settings, so that the
// user's other tools find this computer's control API.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/port_config.h"
#include "net/http_client.h"

namespace td::diagnostics {

// The computer's name as its settings key: lower-cased (full Unicode), then every character
// that is not an ASCII letter or digit one "_".
std::string machine_key(std::string_view machine_name);
// The computer's network name; empty when the system does not give one.
std::string machine_name();

// The record as published (members in byte order; numbers as numbers), stamped on the clock.
nlohmann::json runtime_record(const base::PortConfig& ports, const std::string& version, const base::Clock& clock);

// One attempt: reads the session file, sends the record (and clears the older key after a
// success), logs the outcome. False without a session, on a failed or refused request. The
// requests go through `http` (the program's own client unless a test hands in another); the record
// is stamped on the clock.
bool publish_runtime_identity_once(const std::string& version, const base::Clock& clock,
                                   const net::HttpClient& http = {});

}  // namespace td::diagnostics
