#pragma once

// The Claude Code conversations in the workspace, as one scan script reads them from the agent's
// transcripts and session files: one record per transcript (session_id, jsonl, title, ai_title,
// pid, mtime, born, texts, last_type, automation, in that order). The last good answer is kept a
// few seconds so that the callers of one census pass share one scan.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "base/guarded.h"

namespace td::ai {

using ConversationRecords = nlohmann::ordered_json;  // a JSON list

struct SessionScanLimits {
  std::chrono::milliseconds scan{20000};   // the workspace command
  std::chrono::milliseconds reuse{8000};   // a stored answer younger than this is answered again
};

// Runs the scan script once: its list, or an empty list on any failure (no workspace, time-out,
// no Python, output that is not a JSON list). Logs nothing.
boost::asio::awaitable<ConversationRecords> ai_threads_disk_sessions_raw(const SessionScriptRunner& scripts,
                                                                        SessionScanLimits limits = {});

// The cached form: a stored answer younger than `reuse`, else a new scan; a non-empty scan replaces
// the stored answer, an empty one (nothing found, or a failure) answers the stored one however old.
// The answer is kept in `cache`, which must outlive the call.
boost::asio::awaitable<ConversationRecords> ai_threads_disk_sessions(base::Guarded<base::Taken<ConversationRecords>>& cache,
                                                                    const SessionScriptRunner& scripts,
                                                                    SessionScanLimits limits = {});
// The same, kept where the process keeps it (process_disk_sessions()).
boost::asio::awaitable<ConversationRecords> ai_threads_disk_sessions(const SessionScriptRunner& scripts,
                                                                    SessionScanLimits limits = {});

// Where the process keeps the last good answer and when it was taken.
base::Guarded<base::Taken<ConversationRecords>>& process_disk_sessions();

// The scan script's text (Python).
std::string_view claude_sessions_script();

}  // namespace td::ai
