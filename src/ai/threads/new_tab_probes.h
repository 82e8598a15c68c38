#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "core/ai/tab_proofs.h"

// The live probes that read the editor extension's tab list for proofs that a new agent tab
// appeared (a tab carrying a nonce, more tabs of a kind); where a Codex conversation's tab sits is
// ai/labels/codex_tabs.h's. Each makes one request and folds every failure into its negative
// answer; none logs or retries.

namespace td::ai {

// The string resources of the extension's /tabs answer in order, with the "=" the extension may
// report as "%3D" or "%3d" put back.
std::vector<std::string> extension_tab_resources(const nlohmann::json& answer);

// Each asks the tab list through the client it is given, which lasts until it ends.
boost::asio::awaitable<bool> nonce_tab_open(const ExtensionClient& extension, std::optional<std::string> nonce);
// The resource, as the extension reports it, of the one tab of a /tabs answer whose resource
// carries the nonce ("%3D" read as "="); none when no tab or several do.
std::optional<std::string> nonce_resource_in(const nlohmann::json& answer, std::string_view nonce);
boost::asio::awaitable<std::optional<std::string>> nonce_tab_resource(const ExtensionClient& extension,
                                                                      std::string nonce);
boost::asio::awaitable<std::optional<std::size_t>> ai_kind_tab_count(const ExtensionClient& extension,
                                                                     std::string kind);
boost::asio::awaitable<bool> ai_kind_tabs_grew(const ExtensionClient& extension, std::optional<std::size_t> before,
                                               std::string kind);

// The live probes over the editor extension's tab list, asked through a copy of the client.
NewTabProbes extension_new_tab_probes(const ExtensionClient& extension);

}  // namespace td::ai
