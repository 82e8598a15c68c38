#include "core/ai/job_state/hook_sessions.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/guarded.h"
#include "base/utf8.h"
#include "core/ai/job_state/job_table.h"

namespace td::ai {
namespace {

bool began_a_conversation(const HookSession& session) {
  return session.first_hook == "UserPromptSubmit" || session.first_hook == "SessionStart";
}

}  // namespace

base::Guarded<std::deque<HookSession>>& process_hook_sessions() {
  // Process-wide: every agent's lifecycle hooks land in this one table, whichever route hears them.
  static base::Guarded<std::deque<HookSession>> t;
  return t;
}

bool hook_turn_state(bool previous, std::string_view event) {
  static constexpr std::string_view kOpen[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "BeforeTool",
                                               "AfterTool",        "BeforeAgent", "PreInvocation"};
  static constexpr std::string_view kClose[] = {"Stop", "SessionEnd", "AfterAgent"};
  if (std::ranges::find(kOpen, event) != std::end(kOpen)) return true;
  if (std::ranges::find(kClose, event) != std::end(kClose)) return false;
  return previous;
}

void ai_threads_recent_hook_session_note(const base::Clock& clock, const std::string& ai, const std::string& sid, const std::string& event) {
  const std::uint64_t now = clock.unix_ms();
  auto& t = process_hook_sessions();
  std::lock_guard lock(t.mutex);
  for (HookSession& entry : t.value) {
    if (entry.sid != sid) continue;
    entry.in_turn = hook_turn_state(entry.in_turn, event);
    entry.last_hook = event;
    entry.last_ms = now;
    return;
  }
  if (t.value.size() >= kHookSessionsKept) t.value.pop_front();
  t.value.push_back(HookSession{.sid = sid,
                                  .ai = ai,
                                  .first_hook = event,
                                  .first_ms = now,
                                  .last_hook = event,
                                  .last_ms = now,
                                  .in_turn = hook_turn_state(false, event)});
}

std::vector<std::string> ai_threads_hook_busy(const base::Clock& clock) {
  const std::uint64_t now = clock.unix_ms();
  auto& t = process_hook_sessions();
  std::lock_guard lock(t.mutex);
  std::vector<std::string> busy;
  for (const HookSession& entry : t.value) {
    const std::uint64_t age = now > entry.last_ms ? now - entry.last_ms : 0;
    if (!entry.in_turn || entry.last_ms == 0 || age >= kBusyWindowMs) continue;
    busy.push_back(entry.ai + " " + std::string(base::utf8_prefix(entry.sid, 8)));
  }
  return busy;
}

bool ai_threads_recent_hook_since(const std::string& ai, std::uint64_t since) {
  auto& t = process_hook_sessions();
  std::lock_guard lock(t.mutex);
  return std::ranges::any_of(t.value, [&](const HookSession& entry) {
    return entry.ai == ai && entry.first_ms >= since && began_a_conversation(entry);
  });
}

std::optional<HookSession> recent_hook_session_for(const std::string& ai, std::uint64_t since, std::uint64_t slack_ms,
                                                   const std::vector<std::string>& claimed) {
  auto& t = process_hook_sessions();
  std::lock_guard lock(t.mutex);
  for (auto it = t.value.rbegin(); it != t.value.rend(); ++it) {
    if (it->ai != ai || !began_a_conversation(*it) || it->first_ms + slack_ms < since) continue;
    if (std::ranges::find(claimed, it->sid) != claimed.end()) continue;
    return *it;
  }
  return std::nullopt;
}

std::vector<HookSession> ai_threads_hook_sessions() {
  auto& t = process_hook_sessions();
  std::lock_guard lock(t.mutex);
  return {t.value.begin(), t.value.end()};
}

}  // namespace td::ai
