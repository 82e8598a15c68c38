/*
 * Runs a Python scan in the workspace and turns its printed JSON list into session logs. The
 * script travels inside a shell command, and the output passes through a lenient reader that drops
 * unusable records and keeps the others in the order printed.
 */
#include "ai/sessions/claude_session_index.h"

#include <nlohmann/json.hpp>

#include "ai/sessions/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/base64.h"
#include "base/json_read.h"
#include "base/text.h"

namespace td::ai {

namespace {

std::string text_member(const nlohmann::json& record, const char* key) { return base::json_text_or(record, key, ""); }

// Zero stands for a missing value, a fraction such as 1.5, or an unsigned number beyond the signed
// 64-bit range, which the cast would make negative.
std::int64_t seconds_member(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

}  // namespace

std::string_view claude_session_index_script() { return claude_session_index_script_source(); }

std::string claude_session_index_command() {
  // Base64 contains no quote character, so the single quotes hold whatever the script's text
  // contains. Python reads the program from standard input.
  return "printf %s '" + base::base64_encode(claude_session_index_script()) + "' | base64 -d | python3";
}

std::vector<SessionLog> session_logs_from_output(std::string_view output) {
  // The whole output must parse: a warning printed before or after the list makes the answer
  // empty.
  const auto list = nlohmann::json::parse(base::trim(output), nullptr, false);
  std::vector<SessionLog> logs;
  if (!list.is_array()) return logs;
  for (const auto& record : list) {
    if (!record.is_object()) continue;
    auto s = record.find("s");
    if (s == record.end() || !s->is_string()) continue;
    logs.push_back({s->get<std::string>(), text_member(record, "t"), text_member(record, "u"),
                    seconds_member(record, "m")});
  }
  return logs;
}

boost::asio::awaitable<std::vector<SessionLog>> claude_session_index(const SessionScriptRunner& scripts,
                                                                    SessionIndexLimits limits) {
  const auto output =
      co_await run_session_script(scripts, "claude session index", claude_session_index_command(), limits.scan);
  // The outer test covers a run without an outcome, the inner one a run that reported an error.
  if (!output || !*output) co_return std::vector<SessionLog>{};
  co_return session_logs_from_output(**output);
}

}  // namespace td::ai
