#pragma once

#include <optional>
#include <string>


// The control API's names, tags and repository links of AI threads: POST /ai-threads/rename,
// /ai-threads/tag and /ai-threads/repo-link work out the thread's stable key ("<ai>:<sid>") and
// change its store; the GETs read the stores back. A thread named by its tab id is looked up in
// the census cached in the last 10 s, else in a fresh census.

namespace td::ai {

// The owner/slug of a repository link as the wiki's page path ("/api/pages/<owner>/<slug>", each
// part percent-encoded), or none when the text is not exactly two non-empty parts, or a part is
// "." or "..".
std::optional<std::string> repo_wiki_page_path(const std::string& repo);

// Puts the handlers behind the catalogued routes.
void install_label_routes();

}  // namespace td::ai
