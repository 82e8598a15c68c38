#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The small pure steps of the /ai-threads readers: what they take from the workspace probes'
// output and from the shared stores.

namespace td::ai {

// "KEY=..." in the version probe's output: the first line starting with the key and "=", the
// rest trimmed; none when missing or empty.
std::optional<std::string> probe_version(std::string_view output, std::string_view key);

// The hook probe's output: Claude's hook when the first line, trimmed, is exactly "yes"; the
// kinds with a hook in the fixed order claude, codex, kimi, antigravity.
struct HookCheck {
  bool claude = false;
  std::vector<std::string> kinds;
};
HookCheck hook_check(std::string_view output);

// The `status` of the hooks: "not_installed" without Claude's hook, else "active" when the last
// event is younger than 900 s, else "installed_no_recent_events".
std::string hook_status(bool claude, std::optional<std::uint64_t> last_event_age_secs);

// The live (active, focused) of every thread of a tab-strip answer, by tid.
std::vector<std::pair<std::string, std::pair<bool, bool>>> live_tab_flags(const nlohmann::json& tab_strip);
// Patches a cached census with live flags: `active`, `foreground` on matched threads, `focused`
// of their groups and the foreground count in `summary`.
void patch_live_flags(nlohmann::json& census, const std::vector<std::pair<std::string, std::pair<bool, bool>>>& live);

}  // namespace td::ai
