#pragma once

// The signed-in user's API key inside the workspace, in two layers that survive a machine restart:
// ~velk/.velk/api-key (0600 velk) and /run/velk/api-key (0640 root:velk, in /run/velk 0750
// root:velk, brought back at each boot by a tmpfiles rule). The key travels only on the helper's
// standard input; log lines show a placeholder. Calls block.

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace td::workspace {

// With a key (trimmed, not blank): both layers, the folders and the rule; without: the folders and
// the rule only (a key written earlier stays).
std::expected<void, std::string> ensure_api_key_persistence(const std::optional<std::string>& key);
// The persistence above as set-up is handed it: the program's own unless a test hands a stand-in.
struct ApiKeyFiles {
  std::function<std::expected<void, std::string>(const std::optional<std::string>& key)> ensure =
      ensure_api_key_persistence;
};

// After a sign-in: writes the key when the machine runs, else leaves it for the next start. Logs.
void refresh_api_key_on_login(const std::string& key);

// After a sign-out: removes both copies when the machine runs. Logs.
void clear_api_key_on_logout();

}  // namespace td::workspace
