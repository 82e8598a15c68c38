#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"

// Where a Codex conversation's tab sits, read from the editor extension's tab list: the resource
// of the tab at a position (a rename finds the conversation behind a tab by it) and the position
// of the tab showing a conversation (a rename reads that tab's label back). Each asks the list
// once and folds every failure into "none"; none logs or retries.

namespace td::ai {

// The Codex resource of the first tab of a /tabs answer at that position, when that tab shows one.
std::optional<std::string> codex_resource_at(const nlohmann::json& answer, std::uint64_t group, std::uint64_t tab);
// The resource of the Codex tab named by the tid, or none (a tid that does not parse asks nothing).
// The list is asked of the extension `extension` reaches, which must outlive the call.
boost::asio::awaitable<std::optional<std::string>> codex_tab_resource(const ExtensionClient& extension, std::string tid);

// The tid of the Codex tab of the answer that shows the conversation: a saved conversation's tab
// first, else a new panel whose binding the Codex title writer resolves to it, one at a time.
// The binding is resolved through `scripts`, which must outlive the call.
boost::asio::awaitable<std::optional<std::string>> codex_tid_in(const SessionScriptRunner& scripts, nlohmann::json answer,
                                                                std::string sid);
boost::asio::awaitable<std::optional<std::string>> codex_tid_for_sid(const ExtensionClient& extension,
                                                                     const SessionScriptRunner& scripts, std::string sid);

// The trimmed `label` of the tab at the tid's position in a /tabs answer; none when no tab sits
// there.
std::optional<std::string> tab_label_at(const nlohmann::json& answer, const std::string& tid);

}  // namespace td::ai
