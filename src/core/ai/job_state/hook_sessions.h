#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"

// The agent sessions the lifecycle hooks named, in order of first appearance (at most 40, the
// oldest dropped first): which AI kind, the first and the latest hook with their times, and
// whether the agent is inside a turn. In memory only; it answers which agents are working now and
// whether a session began since a moment.

namespace td::ai {

inline constexpr std::size_t kHookSessionsKept = 40;
// A session mid-turn whose last hook is this old or older no longer counts as working.
inline constexpr std::uint64_t kBusyWindowMs = 1'800'000;

struct HookSession {
  std::string sid;
  std::string ai;
  std::string first_hook;
  std::uint64_t first_ms = 0;
  std::string last_hook;
  std::uint64_t last_ms = 0;
  bool in_turn = false;
};

// The turn flag after a hook: prompt and tool hooks open a turn, the stop hooks close it, every
// other event leaves it as it was.
bool hook_turn_state(bool previous, std::string_view event);

// Notes one hook of a session: updates its entry (its `ai` and first hook stay), or appends one.
void ai_threads_recent_hook_session_note(const base::Clock& clock, const std::string& ai, const std::string& sid, const std::string& event);

// "<ai> <first 8 characters of the sid>" for each session inside a turn heard from in the last
// 30 minutes, in table order.
std::vector<std::string> ai_threads_hook_busy(const base::Clock& clock);

// A session of that AI kind began (SessionStart) or took a first prompt (UserPromptSubmit) at or
// after `since`.
bool ai_threads_recent_hook_since(const std::string& ai, std::uint64_t since);

// The newest session of that AI kind that began (or took its first prompt) no more than `slack_ms`
// before `since` and is not among `claimed`.
std::optional<HookSession> recent_hook_session_for(const std::string& ai, std::uint64_t since, std::uint64_t slack_ms,
                                                   const std::vector<std::string>& claimed);

// A copy of the table, oldest first.
std::vector<HookSession> ai_threads_hook_sessions();

// Where the process keeps its one table, oldest first, which every function above reads and changes.
base::Guarded<std::deque<HookSession>>& process_hook_sessions();

}  // namespace td::ai
