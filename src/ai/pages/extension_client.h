#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

// The thin JSON client of the editor extension's HTTP API. The live port is looked up anew on
// every call, so a call after the extension host moved reaches the new one. No state, no lock,
// no retry, no log.

namespace td::ai {

// The parsed body of a 2xx answer; nothing for any failure, other status or non-JSON body.
boost::asio::awaitable<std::optional<nlohmann::json>> velk_vscode_get_json(std::string path,
                                                                          std::uint64_t limit_ms);
// The parsed body of a 2xx answer, else "<path> unreachable: ...", "<path> bad body: ..." or
// "<path> -> <code> <reason>: <compact JSON>".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> velk_vscode_post_json(std::string path,
                                                                                        nlohmann::json body,
                                                                                        std::uint64_t limit_secs);
// The string entries of /health's `verbs`; nothing when there is no such array.
boost::asio::awaitable<std::optional<std::vector<std::string>>> velk_vscode_verbs();
boost::asio::awaitable<bool> velk_vscode_has_verb(std::string verb);

}  // namespace td::ai
