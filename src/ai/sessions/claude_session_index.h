#pragma once

// The newest Claude Code session logs in the workspace, one record per log: its session id, the
// title Claude Code gave the conversation, its first user message and when it was last written.
// The conversation list matches them to open tabs and live chat web views.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/sessions/workspace_scripts.h"

namespace td::ai {

struct SessionLog {
  std::string s;      // session id: the log's file name without ".jsonl"
  std::string t;      // the conversation's title, or empty
  std::string u;      // the first user message (200 characters at most), or empty
  std::int64_t m = 0; // last modification, whole seconds since the epoch

  bool operator==(const SessionLog&) const = default;
};

struct SessionIndexLimits {
  // The workspace command's own bound (the exec route's); the scan is far quicker.
  std::chrono::milliseconds scan{600'000};
};

// The logs newest first (at most 60), or an empty list on any failure (no workspace, a failed or
// timed-out command, output that is not a JSON list). Logs nothing.
boost::asio::awaitable<std::vector<SessionLog>> claude_session_index(const SessionScriptRunner& scripts,
                                                                    SessionIndexLimits limits = {});

// The scan script's text (Python) and the command that runs it (the script travels as base64).
std::string_view claude_session_index_script();
std::string claude_session_index_command();

// The records of the scan's output: the trimmed output must be one JSON list; an element without
// a text `s` is left out; `t` and `u` read empty and `m` 0 when missing or of another type.
std::vector<SessionLog> session_logs_from_output(std::string_view output);

}  // namespace td::ai
