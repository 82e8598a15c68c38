#include "ai/sessions/mention_roster.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "ai/sessions/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/guarded.h"

namespace td::ai {

base::Guarded<base::Taken<MentionRoster>>& process_mention_roster() {
  static base::Guarded<base::Taken<MentionRoster>> stored;  // a process-wide cache of the one daemon's roster
  return stored;
}

std::string_view mention_roster_script() { return mention_roster_script_source(); }

MentionRoster mention_roster_from(std::string_view line) {
  MentionRoster roster;
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return roster;
  for (const auto& [sid, name] : value.items()) {
    if (name.is_string()) roster.emplace(sid, name.get<std::string>());
  }
  return roster;
}

boost::asio::awaitable<MentionRoster> ai_threads_mention_roster(const SessionScriptRunner& scripts,
                                                               MentionRosterLimits limits) {
  co_return co_await ai_threads_mention_roster(process_mention_roster(), scripts, limits);
}

boost::asio::awaitable<MentionRoster> ai_threads_mention_roster(base::Guarded<base::Taken<MentionRoster>>& stored,
                                                               const SessionScriptRunner& scripts,
                                                               MentionRosterLimits limits) {
  {
    std::lock_guard lock(stored.mutex);
    if (stored.value.fresh(limits.fresh)) co_return *stored.value.value;
  }
  const auto output =
      co_await run_session_script(scripts, "mention roster", python_heredoc_command(mention_roster_script()), limits.script);
  std::lock_guard lock(stored.mutex);
  if (!output || !*output) co_return stored.value.value.value_or(MentionRoster{});
  std::string line = last_output_line(**output);
  if (line.empty()) line = "{}";
  MentionRoster fresh = mention_roster_from(line);
  stored.value.keep(fresh);
  co_return fresh;
}

}  // namespace td::ai
