#pragma once

// The control routes of the wiki integration: the issue queue of each thread
// (GET /ai-threads/issue-queue), the delivery of a queued issue into its thread
// (POST /ai-threads/issue-inject) and the repository search of the link dialog
// (GET /ai-threads/wiki-repos).

#include <string>
#include <string_view>

#include "ai/wiki/issue_monitor.h"

namespace td::ai {

// The wiki path of a repository search: the recent pages for a blank query, else the search with
// the trimmed query encoded whole.
std::string wiki_repos_path(std::string_view query);

// Puts the handlers behind the catalogued routes; a delivery goes through `monitor`, which
// outlives them.
void install_wiki_issue_routes(WikiIssueMonitor& monitor);

}  // namespace td::ai
