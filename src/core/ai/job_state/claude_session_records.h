#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"

// The Claude Code sessions this run has heard of, newest first, at most one record per session:
// {session_id, transcript_path, cwd, source, via, at_ms}. Reported by the lifecycle hook ("hook"),
// the headless first turn ("run-prompt") and the tab mirror ("velk-vscode"); in memory only.

namespace td::ai {

inline constexpr std::size_t kClaudeSessionsKept = 200;
// How long before a job's start a hook-reported session may have begun and still be its own.
inline constexpr std::uint64_t kAdoptSessionSlackMs = 5000;

// Files a report: the session's record moves to the front with a fresh `at_ms`; a report without
// a path or directory keeps the ones learned before, while `source` and `via` are the latest
// report's. An empty session id is ignored.
void ai_claude_session_record(const base::Clock& clock, const std::string& session_id, std::optional<std::string> transcript_path,
                              std::optional<std::string> cwd, std::optional<std::string> source,
                              const std::string& via);

// The `at_ms` of the hook-reported record of a session that began as a new conversation (source
// neither "resume" nor "compact"); none otherwise.
std::optional<std::uint64_t> hook_session_born_ms(const std::string& session_id);

// Gives the job of `jobs` the newest hook-reported new session, begun at most 5 s before `since`
// and not followed by any job of `jobs` (`identified_via` "adopted").
void ai_threads_job_adopt_recent_session(base::Guarded<JobTable>& jobs, const base::Clock& clock, const std::string& job_id,
                                         std::uint64_t since);

// The Claude sessions heard of, newest first; at most `limit`. The record given whole is filed by
// its `session_id`, `transcript_path`, `cwd`, `source` and `via`.
std::vector<nlohmann::json> ai_claude_sessions_list(std::size_t limit);
void record_ai_claude_session(const base::Clock& clock, nlohmann::json session);

// Where the process keeps its one list of records, newest first, which every function above reads
// and changes.
base::Guarded<std::deque<nlohmann::json>>& process_claude_sessions();

}  // namespace td::ai
