#include "core/ai/job_state/claude_session_records.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "base/guarded.h"
#include "base/json_read.h"

namespace td::ai {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

bool new_conversation(const json& record) {
  const auto source = base::json_text(record, "source");
  return source != "resume" && source != "compact";
}

std::uint64_t at_ms_of(const json& record) {
  const json at = record.is_object() ? record.value("at_ms", json()) : json();
  if (at.is_number_unsigned()) return at.get<std::uint64_t>();
  if (at.is_number_integer() && at.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at.get<std::int64_t>());
  return 0;
}

}  // namespace

base::Guarded<std::deque<json>>& process_claude_sessions() {
  // Process-wide: the hook, the headless first turn and the tab mirror all report into this one list.
  static base::Guarded<std::deque<json>> r;
  return r;
}

void ai_claude_session_record(const base::Clock& clock, const std::string& session_id, std::optional<std::string> transcript_path,
                              std::optional<std::string> cwd, std::optional<std::string> source,
                              const std::string& via) {
  if (session_id.empty()) return;
  const std::uint64_t now = clock.unix_ms();
  auto& r = process_claude_sessions();
  std::lock_guard lock(r.mutex);
  json old;
  const auto it =
      std::ranges::find_if(r.value, [&](const json& rec) { return base::json_text(rec, "session_id") == session_id; });
  if (it != r.value.end()) {
    old = std::move(*it);
    r.value.erase(it);
  }
  if (!transcript_path) transcript_path = base::json_text(old, "transcript_path");
  if (!cwd) cwd = base::json_text(old, "cwd");
  r.value.push_front({{"session_id", session_id},
                     {"transcript_path", optional_text(transcript_path)},
                     {"cwd", optional_text(cwd)},
                     {"source", optional_text(source)},
                     {"via", via},
                     {"at_ms", now}});
  while (r.value.size() > kClaudeSessionsKept) r.value.pop_back();
}

std::vector<json> ai_claude_sessions_list(std::size_t limit) {
  auto& r = process_claude_sessions();
  std::lock_guard lock(r.mutex);
  const std::size_t n = std::min(limit, r.value.size());
  return {r.value.begin(), r.value.begin() + static_cast<std::ptrdiff_t>(n)};
}

void record_ai_claude_session(const base::Clock& clock, json session) {
  ai_claude_session_record(clock, base::json_text(session, "session_id").value_or(""),
                           base::json_text(session, "transcript_path"), base::json_text(session, "cwd"),
                           base::json_text(session, "source"), base::json_text(session, "via").value_or(""));
}

std::optional<std::uint64_t> hook_session_born_ms(const std::string& session_id) {
  auto& r = process_claude_sessions();
  std::lock_guard lock(r.mutex);
  for (const json& record : r.value) {
    if (base::json_text(record, "session_id") != session_id || base::json_text(record, "via") != "hook") continue;
    if (!new_conversation(record)) continue;
    const json at = record.value("at_ms", json());
    if (at.is_number_unsigned() || (at.is_number_integer() && at.get<std::int64_t>() >= 0)) return at_ms_of(record);
  }
  return std::nullopt;
}

void ai_threads_job_adopt_recent_session(base::Guarded<JobTable>& jobs, const base::Clock& clock, const std::string& job_id,
                                         std::uint64_t since) {
  const std::vector<std::string> claimed = claimed_session_ids(jobs);
  std::optional<std::string> found;
  {
    auto& r = process_claude_sessions();
    std::lock_guard lock(r.mutex);
    for (const json& record : r.value) {
      if (base::json_text(record, "via") != "hook" || !new_conversation(record)) continue;
      if (at_ms_of(record) + kAdoptSessionSlackMs < since) continue;
      const auto sid = base::json_text(record, "session_id");
      if (!sid || std::ranges::find(claimed, *sid) != claimed.end()) continue;
      found = sid;
      break;
    }
  }
  if (!found) return;
  ai_threads_job_patch(jobs, job_id, {{"sid", *found}, {"identified_ms", ms_since(clock, since)}, {"identified_via", "adopted"}});
}

}  // namespace td::ai
