#include "ai/history/history_listing.h"

#include <algorithm>
#include <mutex>

#include "ai/history/scripts.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_probes.h"
#include "core/ai/thread_stores.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/json_read.h"

namespace td::ai {

using nlohmann::json;

namespace {

bool is_open_id(const OpenConversations& open, const std::string& id) {
  return !id.empty() && std::find(open.ids.begin(), open.ids.end(), id) != open.ids.end();
}

bool is_open_title(const OpenConversations& open, const std::string& title) {
  if (title.empty()) return false;
  return std::any_of(open.labels.begin(), open.labels.end(),
                     [&](const std::string& label) { return ai_threads_title_prefix(label, title); });
}

// `tags`, `wiki_repo` and `issues_queued` of the key.
void decorate(json& row, const std::string& key, const HistoryStores& stores) {
  const json* tags = base::json_member(stores.tags, key);
  row["tags"] = tags ? *tags : json::array();
  if (const json* repo = base::json_member(stores.links, key); repo && !repo->is_null()) row["wiki_repo"] = *repo;
  if (const auto queued = stores.queued.find(key); queued != stores.queued.end() && queued->second > 0) {
    row["issues_queued"] = queued->second;
  }
}

std::optional<std::string> user_name(const HistoryStores& stores, const std::string& key) {
  return base::json_text(stores.names, key);
}

std::int64_t updated_of(const json& row) { return base::json_signed(row, "updated_ms").value_or(0); }

HistoryStores live_stores() {
  HistoryStores stores;
  stores.names = ai_threads_names();
  stores.tags = ai_threads_tags();
  stores.links = ai_threads_repo_links();
  stores.queued = ai_threads_issue_queue_lengths();
  return stores;
}

bool is_report(const json& value) { return value.is_object() && value.contains("kimi") && value.contains("codex"); }

}  // namespace

OpenConversations open_conversations(const std::optional<json>& census) {
  OpenConversations open;
  if (!census) return open;
  for (const json* row : census_thread_rows(*census)) {
    if (const auto sid = base::json_text(*row, "sid")) open.ids.push_back(*sid);
    if (base::json_true(*row, "tui")) continue;
    if (const auto label = base::json_text(*row, "label")) open.labels.push_back(*label);
  }
  return open;
}

json history_listing(const json& claude_records, const json& extra, const OpenConversations& open,
                     const HistoryStores& stores) {
  json items = json::array();
  std::int64_t excluded = 0;
  if (claude_records.is_array()) {
    for (const json& record : claude_records) {
      const std::string sid = base::json_text_or(record, "session_id", "");
      if (sid.empty()) continue;
      const std::string disk_title = base::json_text_or(record, "title", "");
      if (is_open_id(open, sid) || is_open_title(open, disk_title)) {
        ++excluded;
        continue;
      }
      std::string first_text;
      if (const json* texts = base::json_member(record, "texts"); texts && texts->is_array() && !texts->empty() &&
                                                                   (*texts)[0].is_string()) {
        first_text = (*texts)[0].get<std::string>();
      }
      if (first_text.empty() && disk_title.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
      const std::string base_title = disk_title.empty() ? first_text : disk_title;
      const std::string key = "claude:" + sid;
      json row{{"ai", "claude"}, {"id", sid}, {"snippet", first_text}};
      if (const auto name = user_name(stores, key)) {
        row["title"] = *name;
        row["ai_title"] = base_title;
      } else {
        row["title"] = base_title;
        row["ai_title"] = nullptr;
      }
      row["updated_ms"] = base::json_signed(record, "mtime").value_or(0) * 1000;
      decorate(row, key, stores);
      items.push_back(std::move(row));
    }
  }
  for (const char* kind : {"kimi", "codex"}) {
    const json* list = base::json_member(extra, kind);
    if (!list || !list->is_array()) continue;
    for (const json& entry : *list) {
      const std::string id = base::json_text_or(entry, "id", "");
      const std::string title = base::json_text_or(entry, "title", "");
      if (is_open_id(open, id) || is_open_title(open, title)) {
        ++excluded;
        continue;
      }
      if (!entry.is_object()) {
        items.push_back(entry);
        continue;
      }
      json row = entry;
      const std::string key = std::string(kind) + ":" + id;
      row["ai"] = kind;
      row["title"] = title;
      if (const auto name = user_name(stores, key)) {
        row["title"] = *name;
        row["ai_title"] = title;
      }
      decorate(row, key, stores);
      items.push_back(std::move(row));
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const json& a, const json& b) { return updated_of(a) > updated_of(b); });
  return json{{"ok", true}, {"items", std::move(items)}, {"open_excluded", excluded}};
}

json filter_history_by_tag(json listing, const std::string& tag) {
  json kept = json::array();
  if (const json* items = base::json_member(listing, "items"); items && items->is_array()) {
    for (const json& row : *items) {
      const json* tags = base::json_member(row, "tags");
      if (tags && tags->is_array() && std::find(tags->begin(), tags->end(), json(tag)) != tags->end()) {
        kept.push_back(row);
      }
    }
  }
  listing["items"] = std::move(kept);
  listing["tag_filter"] = tag;
  return listing;
}

std::string extra_history_command(const std::optional<std::string>& codex_id) {
  std::string script;
  if (codex_id) {
    // A JSON string in ASCII is a Python string literal; one line, so it never ends the heredoc.
    script = "LOOKUP_ID = " + json(*codex_id).dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
  }
  script += extra_history_script_source();
  return python_heredoc_command(script);
}

boost::asio::awaitable<json> ai_threads_history_impl(const SessionScriptRunner& scripts, ThreadCacheStores& cache,
                                                     const base::Clock& clock) {
  const ConversationRecords disk = co_await ai_threads_disk_sessions(scripts);
  const json records = json::parse(disk.dump());
  const OpenConversations open = open_conversations(ai_threads_cache_get(cache, kLastCensusAge, clock));
  const HistoryStores stores = live_stores();
  const json extra = co_await ai_threads_extra_history(scripts);
  co_return history_listing(records, extra, open, stores);
}

boost::asio::awaitable<std::optional<json>> ai_threads_extra_history_fresh(const SessionScriptRunner& scripts,
                                                                          std::optional<std::string> codex_id) {
  // The workspace report's limit.
  constexpr std::chrono::milliseconds limit{20000};
  const auto result = co_await run_session_script(scripts, "history report", extra_history_command(codex_id), limit);
  if (result && result->has_value()) {
    json report = json::parse(last_output_line(**result), nullptr, false);
    if (!report.is_discarded() && is_report(report)) {
      if (!codex_id) {
        auto& last = process_history_report();
        std::lock_guard guard(last.mutex);
        last.value = report;
      }
      co_return report;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<json> ai_threads_extra_history(const SessionScriptRunner& scripts,
                                                      std::optional<std::string> codex_id) {
  if (auto fresh = co_await ai_threads_extra_history_fresh(scripts, std::move(codex_id))) co_return std::move(*fresh);
  auto& last = process_history_report();
  std::lock_guard guard(last.mutex);
  co_return last.value ? *last.value : json{{"codex", json::array()}, {"kimi", json::array()}};
}

base::Guarded<std::optional<json>>& process_history_report() {
  // A process-wide cache: the one workspace's last good report, kept by the listing's reads and the
  // Codex repair's alike.
  static base::Guarded<std::optional<json>> report;
  return report;
}

}  // namespace td::ai
