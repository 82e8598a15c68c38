#pragma once

// The signed-in user's API key inside the workspace, in two layers that survive a machine restart:
// ~velk/.velk/api-key (0600 velk) and /run/velk/api-key (0640 root:velk, in /run/velk 0750
// root:velk, brought back at each boot by a tmpfiles rule). The key travels only on the helper's
// standard input; log lines show a placeholder. Calls block.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/workspace/exec/management_command.h"

namespace td::workspace {

// With a key (trimmed, not blank): both layers, the folders and the rule; without: the folders and
// the rule only (a key written earlier stays). The key reaches the machine through `runner`.
std::expected<void, std::string> ensure_api_key_persistence(ManagementRunner& runner,
                                                            const std::optional<std::string>& key);
// The persistence above as set-up is handed it: program_api_key_files unless a test hands a
// stand-in.
struct ApiKeyFiles {
  std::function<std::expected<void, std::string>(const std::optional<std::string>& key)> ensure;
};
// The program's persistence through `runner`, which lives for the process.
inline ApiKeyFiles program_api_key_files(ManagementRunner& runner) {
  return {.ensure = [&runner](const std::optional<std::string>& key) { return ensure_api_key_persistence(runner, key); }};
}

// After a sign-in: writes the key when the machine runs, else leaves it for the next start. Logs.
// The key goes through `runner`.
void refresh_api_key_on_login(ManagementRunner& runner, const std::string& key);

// After a sign-out: removes both copies when the machine runs. Logs.
void clear_api_key_on_logout();

}  // namespace td::workspace
