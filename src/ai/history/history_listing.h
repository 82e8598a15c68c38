#pragma once

// The past conversations of Claude Code, Kimi Code and Codex that lie in the workspace and are not
// open in the editor, newest first, with the user's name, tags, linked wiki repository and queued
// wiki issues for each. Claude's come from the disk session scan; Kimi's and Codex's from a Python
// report run in the workspace, whose last good answer stands in when the workspace does not answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/sessions/workspace_scripts.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/slot.h"

namespace td::ai {

// What the rows are decorated with, each keyed by "<ai>:<id>".
struct HistoryStores {
  nlohmann::json names = nlohmann::json::object();
  nlohmann::json tags = nlohmann::json::object();
  nlohmann::json links = nlohmann::json::object();
  std::map<std::string, std::size_t> queued;  // queued wiki notifications per key
};

// What the cached census says is open: every thread's session id, and the labels of the chat
// threads (a terminal's label never stands for a conversation title).
struct OpenConversations {
  std::vector<std::string> ids;
  std::vector<std::string> labels;
};
OpenConversations open_conversations(const std::optional<nlohmann::json>& census);

// The listing {ok, items, open_excluded} from the Claude records, the Kimi and Codex report and
// what is open.
nlohmann::json history_listing(const nlohmann::json& claude_records, const nlohmann::json& extra,
                               const OpenConversations& open, const HistoryStores& stores);

// The rows whose `tags` hold exactly the tag; `tag_filter` added.
nlohmann::json filter_history_by_tag(nlohmann::json listing, const std::string& tag);

// The report script's command: the script (after an optional line naming a Codex thread to look
// up by id) in a quoted here-document, the whole base64-encoded.
std::string extra_history_command(const std::optional<std::string>& codex_id);

// The listing, its scripts run through `scripts`; the conversations open now are those of the
// last census in `cache`, aged on `clock` (both outlive the call).
boost::asio::awaitable<nlohmann::json> ai_threads_history_impl(const SessionScriptRunner& scripts,
                                                               ThreadCacheStores& cache, const base::Clock& clock);

// The report {kimi, codex}. Never fails: a failed run answers the last good report, or empty
// lists. With `codex_id`, a Codex thread of that id older than the 50 newest is added when it is
// on disk and not archived; such a report is not kept as the last good one.
boost::asio::awaitable<nlohmann::json> ai_threads_extra_history(const SessionScriptRunner& scripts,
                                                                std::optional<std::string> codex_id = std::nullopt);

// The report of this run alone: none when it failed, timed out or answered no report (a caller
// that acts on the lists must not take the last good one for today's).
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_extra_history_fresh(
    const SessionScriptRunner& scripts, std::optional<std::string> codex_id = std::nullopt);

// Where the process keeps the last good report.
base::Guarded<std::optional<nlohmann::json>>& process_history_report();

}  // namespace td::ai
