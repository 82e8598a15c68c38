#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

// The control API's names, tags and repository links of AI threads: POST /ai-threads/rename,
// /ai-threads/tag and /ai-threads/repo-link work out the thread's stable key ("<ai>:<sid>") and
// change its store; the GETs read the stores back. A thread named by its tab id is looked up in
// the census cached in the last 10 s, else in a fresh census.

namespace td::ai {

// What renaming needs of its neighbours: Codex saving a conversation's title (or, with
// `resolve_only`, naming the conversation of a tab resource: `id`), Claude's transcript title
// record, and the Kimi session shown under a tab title. Until they are wired each answers
// {"ok": false, "error": "not available in this build"} (the Kimi lookup: nothing).
struct RenameNeighbours {
  std::function<boost::asio::awaitable<nlohmann::json>(std::string res, std::string name, bool resolve_only)>
      codex_native_thread;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string sid, std::string name, bool reopen)>
      claude_title_write;
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string title)> kimi_sid_for;
};
base::Slot<RenameNeighbours>& rename_neighbours();

// The owner/slug of a repository link as the wiki's page path ("/api/pages/<owner>/<slug>", each
// part percent-encoded), or none when the text is not exactly two non-empty parts, or a part is
// "." or "..".
std::optional<std::string> repo_wiki_page_path(const std::string& repo);

// Puts the handlers behind the catalogued routes.
void install_label_routes();

}  // namespace td::ai
