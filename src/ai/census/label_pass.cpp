#include "ai/census/label_pass.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ai/sessions/mention_roster.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/json_read.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::string text_of(const json& row, const char* name) { return base::json_text_or(row, name, ""); }

// The members the staged-label gate reads of each session record.
std::vector<json> session_births(const ConversationRecords& sessions) {
  std::vector<json> births;
  if (!sessions.is_array()) return births;
  for (const auto& record : sessions) {
    if (!record.is_object()) continue;
    json birth = json::object();
    if (const auto id = record.find("session_id"); id != record.end() && id->is_string()) {
      birth["session_id"] = id->get<std::string>();
    }
    if (const auto born = record.find("born"); born != record.end() && born->is_number_unsigned()) {
      birth["born"] = born->get<std::uint64_t>();
    }
    births.push_back(std::move(birth));
  }
  return births;
}

// The groups as the staged-label pass sees them: without terminal rows, whose tabs never hold the
// chat conversation a label waits for.
json without_terminals(const json& groups) {
  json seen = json::array();
  if (!groups.is_array()) return seen;
  for (const auto& group : groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    json threads = json::array();
    for (const auto& row : group["threads"]) {
      if (!row.is_object() || row.value("tui", json()) != json(true)) threads.push_back(row);
    }
    seen.push_back({{"threads", std::move(threads)}});
  }
  return seen;
}

// What the stores hold, read once for the whole pass.
struct LabelStores {
  json tags;
  json links;
  MentionRoster roster;
  std::map<std::string, std::size_t> queued;
};

void label_row(json& row, const LabelStores& stores, WikiThreadStores& wiki) {
  const std::string sid = text_of(row, "sid");
  const std::string key = sid.empty() ? std::string() : text_of(row, "type") + ":" + sid;
  const bool has_tags = !key.empty() && stores.tags.is_object() && stores.tags.contains(key);
  row["tags"] = has_tags ? stores.tags[key] : json::array();
  if (key.empty()) return;
  if (text_of(row, "type") == "claude") {
    if (const auto name = stores.roster.find(sid); name != stores.roster.end()) row["mention"] = "@" + name->second;
  }
  if (stores.links.is_object() && stores.links.contains(key)) {
    row["wiki_repo"] = stores.links[key];
    if (auto watch = ai_threads_watch_stats_for(wiki, key)) row["wiki_watch"] = std::move(*watch);
  } else if (auto suggestion = ai_threads_repo_suggestion_for(wiki, key)) {
    row["wiki_repo_suggestion"] = std::move(*suggestion);
  }
  if (const auto queued = stores.queued.find(key); queued != stores.queued.end() && queued->second > 0) {
    row["issues_queued"] = queued->second;
  }
}

}  // namespace

boost::asio::awaitable<json> ai_threads_label_pass(LabelPassStores from, json groups, ConversationRecords sessions,
                                                  std::uint64_t now_ms) {
  // Staged labels first: one that attaches writes its tags before the tags are read below, so the
  // row shows them in this same census.
  const json census{{"groups", without_terminals(groups)}};
  decide_staged_labels(from.staged, from.files, census, session_births(sessions), now_ms);

  LabelStores stores;
  stores.tags = ai_threads_tags(from.files);
  stores.links = ai_threads_repo_links(from.files);
  stores.roster = co_await ai_threads_mention_roster(from.roster, from.scripts);
  stores.queued = ai_threads_issue_queue_lengths(from.wiki);

  if (!groups.is_array()) co_return groups;
  for (auto& group : groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (auto& row : group["threads"]) {
      if (row.is_object()) label_row(row, stores, from.wiki);
    }
  }
  co_return groups;
}

}  // namespace td::ai
