#include "ai/census/route_readers.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

bool flag(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key] == json(true);
}

}  // namespace

std::optional<std::string> probe_version(std::string_view output, std::string_view key) {
  for (std::string_view line : base::split_lines(output)) {
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
    const std::string_view rest = base::trim_white_space(line.substr(key.size() + 1));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

HookCheck hook_check(std::string_view output) {
  const auto lines = base::split_lines(output);
  HookCheck check;
  check.claude = !lines.empty() && base::trim_white_space(lines.front()) == "yes";
  if (check.claude) check.kinds.emplace_back("claude");
  for (std::string_view kind : {"codex", "kimi", "antigravity"}) {
    if (std::ranges::any_of(lines, [&](std::string_view l) { return base::trim_white_space(l) == kind; })) {
      check.kinds.emplace_back(kind);
    }
  }
  return check;
}

std::string hook_status(bool claude, std::optional<std::uint64_t> age) {
  if (!claude) return "not_installed";
  return age && *age < 900 ? "active" : "installed_no_recent_events";
}

std::vector<std::pair<std::string, std::pair<bool, bool>>> live_tab_flags(const json& tab_strip) {
  std::vector<std::pair<std::string, std::pair<bool, bool>>> live;
  if (!tab_strip.is_object() || !tab_strip.contains("groups") || !tab_strip["groups"].is_array()) return live;
  for (const auto& group : tab_strip["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    const bool focused = flag(group, "focused");
    for (const auto& row : group["threads"]) {
      if (!row.is_object() || !row.contains("tid") || !row["tid"].is_string()) continue;
      live.emplace_back(row["tid"].get<std::string>(), std::make_pair(flag(row, "active"), focused));
    }
  }
  return live;
}

void patch_live_flags(json& census, const std::vector<std::pair<std::string, std::pair<bool, bool>>>& live) {
  if (live.empty()) return;
  std::map<std::string, std::pair<bool, bool>> by_tid;
  for (const auto& [tid, flags] : live) by_tid.insert_or_assign(tid, flags);
  std::uint64_t foreground = 0;
  if (census.is_object() && census.contains("groups") && census["groups"].is_array()) {
    for (auto& group : census["groups"]) {
      if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
      std::optional<bool> group_focused;
      for (auto& row : group["threads"]) {
        if (!row.is_object()) continue;
        const std::string tid = row.contains("tid") && row["tid"].is_string() ? row["tid"].get<std::string>() : "";
        auto it = by_tid.find(tid);
        if (it == by_tid.end()) continue;
        const auto [active, focused] = it->second;
        row["active"] = active;
        row["foreground"] = active && focused;
        if (active && focused) ++foreground;
        group_focused = focused;
      }
      if (group_focused) group["focused"] = *group_focused;
    }
  }
  if (census.is_object() && census.contains("summary") && census["summary"].is_object()) {
    census["summary"]["foreground"] = foreground;
  }
}

}  // namespace td::ai
