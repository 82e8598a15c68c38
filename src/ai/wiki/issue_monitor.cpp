#include "ai/wiki/issue_monitor.h"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "core/ai/job_state/job_table.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "core/ai/thread_stores.h"
#include "ai/wiki/engine_reach.h"
#include "ai/wiki/issue_delivery.h"
#include "ai/wiki/scripts.h"
#include "ai/wiki/wiki_access.h"
#include "ai/wiki/wiki_delivered.h"
#include "ai/wiki/wiki_names.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

using nlohmann::json;

namespace {

json copy_or_null(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? json() : *found;
}

// A non-negative whole number, or none.
std::optional<std::uint64_t> count_of(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::int64_t>();
  return std::nullopt;
}

// The seen entry of a discussion, apart from every notification id; wraps rather than overflows
// for ids at the ends of the range.
std::int64_t discussion_seen_id(std::int64_t id) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(-1000000) - static_cast<std::uint64_t>(id));
}

void suggest(ThreadCacheStores& cache, const std::string& sid, const std::string& repo, const json& links,
             std::uint64_t now) {
  const std::string key = "claude:" + sid;
  if (links.contains(key)) return;
  for (const auto& [linked_key, value] : links.items()) {
    if (value.is_string() && value.get_ref<const std::string&>() == repo) return;
  }
  const auto before = ai_threads_repo_suggestion_for(key);
  ai_threads_repo_suggestion_set(key, repo);
  if (before && *before == repo) return;
  base::log("[ai-threads] wiki issues: thread {} recently created repo {}, suggesting the association", key, repo);
  ai_threads_cache_patch(cache, [&](json& tree) {
    if (!tree.is_object()) return false;
    tree["repo_suggested"] = json{{"key", key}, {"repo", repo}, {"ts", now}};
    return true;
  });
}

void walk_notifications(WikiDelivered& delivered, const json& answer, const json& links,
                        std::vector<std::string>& routed) {
  const auto notifications = answer.is_object() ? answer.find("notifications") : answer.end();
  if (notifications == answer.end() || !notifications->is_array()) return;
  for (const json& notification : *notifications) {
    if (!notification.is_object()) continue;
    const auto id = wiki_int64_member(notification, "id");
    if (!id) continue;
    // Recorded before any other test: an element skipped below is not looked at again this run.
    if (!delivered.notif_seen_insert(*id)) continue;
    if (delivered.notification_delivered(*id)) continue;
    const auto type = notification.find("type");
    if (type == notification.end() || !type->is_string()) continue;
    const std::string& type_text = type->get_ref<const std::string&>();
    if (type_text.size() < 6 || !type_text.starts_with("issue_") || type_text == "issue_closed") continue;
    const auto ref_member = notification.find("ref");
    const std::string ref = ref_member != notification.end() && ref_member->is_string() ? ref_member->get<std::string>()
                                                                                        : std::string();
    const auto parsed = parse_issue_ref(ref);
    if (!parsed) continue;
    std::vector<std::string> keys;
    for (const auto& [key, value] : links.items()) {
      if (value.is_string() && value.get_ref<const std::string&>() == parsed->first) keys.push_back(key);
    }
    if (keys.empty()) continue;
    const json item = {{"actor", copy_or_null(notification, "actor")},
                       {"created_at", copy_or_null(notification, "created_at")},
                       {"notif_id", *id},
                       {"ordinal", parsed->second},
                       {"ref", ref},
                       {"repo", parsed->first},
                       {"title", copy_or_null(notification, "title")},
                       {"type", type_text}};
    for (const auto& key : keys) {
      ai_threads_issue_queue_append(key, item);
      routed.push_back(key);
    }
  }
}

void walk_discussions(WikiDelivered& delivered, const json& answer, const std::string& key, const std::string& repo,
                      std::vector<std::string>& routed) {
  if (!answer.is_object()) return;
  auto list = answer.find("discussions");
  if (list == answer.end()) list = answer.find("issues");
  if (list == answer.end() || !list->is_array()) return;
  for (const json& discussion : *list) {
    if (!discussion.is_object()) continue;
    const auto status = discussion.find("status");
    if (status == discussion.end() || *status != "open") continue;
    const auto id = wiki_int64_member(discussion, "id");
    if (!id) continue;
    if (!delivered.notif_seen_insert(discussion_seen_id(*id))) continue;
    const char* ordinal_member = discussion.contains("number") ? "number" : "ordinal";
    const auto number = wiki_int64_member(discussion, ordinal_member);
    const std::int64_t ordinal = number && *number > 0 ? *number : *id;
    const std::string ref = fmt::format("{}#{}", repo, ordinal);
    if (delivered.discussion_delivered(ref)) continue;
    json item = {{"actor", copy_or_null(discussion, "author_name")},
                 {"created_at", copy_or_null(discussion, "created_at")},
                 {"notif_id", nullptr},
                 {"ordinal", ordinal},
                 {"ref", ref},
                 {"repo", repo},
                 {"title", copy_or_null(discussion, "title")},
                 {"type", "issue_opened"}};
    ai_threads_issue_queue_append(key, std::move(item));
    routed.push_back(key);
  }
}

void update_watch_stats(const json& links, const std::vector<std::string>& routed, std::uint64_t now) {
  for (const auto& [key, value] : links.items()) {
    json figures = ai_threads_watch_stats_for(key).value_or(json());
    if (!figures.is_object()) figures = json{{"checks", 0}, {"routed_total", 0}};
    figures["checks"] = count_of(figures, "checks").value_or(0) + 1;
    figures["last_check_ms"] = now;
    const auto count = static_cast<std::uint64_t>(std::count(routed.begin(), routed.end(), key));
    if (count > 0) {
      figures["routed_total"] = count_of(figures, "routed_total").value_or(0) + count;
      figures["last_routed_ms"] = now;
    }
    ai_threads_watch_stats_set(key, std::move(figures));
  }
}

}  // namespace

WikiIssueMonitor::WikiIssueMonitor(Boundaries boundaries) : WikiIssueMonitor(boundaries, Options{}) {}

WikiIssueMonitor::WikiIssueMonitor(Boundaries boundaries, Options options)
    : boundaries_(boundaries), options_(options) {}

boost::asio::awaitable<void> WikiIssueMonitor::run() {
  co_await ai_threads_wait_activated(boundaries_.clock, options_.activation_poll);
  auto job = [this] { delivered_.load(); };
  co_await base::post_blocking("wiki-delivered-load", std::move(job));
  co_await boundaries_.clock.sleep_for(options_.first_delay);
  for (;;) {
    co_await boundaries_.clock.sleep_for(options_.interval);
    try {
      co_await poll();
    } catch (const std::exception& error) {
      base::log("[ai-threads] wiki issues: poll failed: {}", error.what());
    }
  }
}

boost::asio::awaitable<std::expected<json, Refusal>> WikiIssueMonitor::deliver(std::string key,
                                                                              std::optional<std::int64_t> notif_id) {
  return ai_threads_issue_inject_key(boundaries_.wiki, delivered_, std::move(key), notif_id);
}

void WikiIssueMonitor::spawn() {
  std::call_once(spawned_, [this] { base::spawn_task("wiki-issues-monitor", run()); });
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> WikiIssueMonitor::scan_repo_creations() {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto limit = options_.scan_limit;
  const auto ran = co_await run_session_script(boundaries_.scripts, "wiki-repo-scan", python_heredoc_command(repo_creations_script_source()),
                                               limit);
  if (!ran || !*ran) co_return pairs;
  const auto records = last_line_json_list(**ran);
  if (!records) co_return pairs;
  for (const auto& record : *records) {
    if (auto pair = repo_creation_record(json(record))) pairs.push_back(std::move(*pair));
  }
  co_return pairs;
}

boost::asio::awaitable<void> WikiIssueMonitor::poll() {
  auto read_settings = [] { return ai_threads_settings(); };
  const json settings = co_await base::post_blocking("wiki-settings", std::move(read_settings));
  // On unless the setting says otherwise; when it is there, only true counts as on.
  if (settings.is_object() && settings.contains("wiki_issues_monitor") && settings["wiki_issues_monitor"] != true) {
    co_return;
  }
  auto read_links = [] { return ai_threads_repo_links(); };
  const json links = co_await base::post_blocking("wiki-links", std::move(read_links));
  if (!links.is_object()) co_return;

  const auto created = co_await scan_repo_creations();
  for (const auto& [sid, repo] : created) suggest(boundaries_.cache, sid, repo, links, boundaries_.clock.unix_ms());

  if (links.empty()) co_return;
  const auto notifications = co_await boundaries_.wiki.get("/api/me/notifications?unread=1&limit=50");
  if (!notifications) co_return;
  const bool auto_inject = settings.is_object() && settings.value("wiki_issues_auto_inject", json(false)) == true;
  std::vector<std::string> routed;

  walk_notifications(delivered_, *notifications, links, routed);

  for (const auto& [key, value] : links.items()) {
    if (!value.is_string()) continue;
    const std::string repo = value.get<std::string>();
    // A name that could reach another route of the service is never put into a path.
    const auto repo_path = wiki_repo_path(repo);
    if (!repo_path) continue;
    const auto discussions = co_await boundaries_.wiki.get(fmt::format("/api/pages/{}/discussions", *repo_path));
    if (!discussions) continue;
    walk_discussions(delivered_, *discussions, key, repo, routed);
  }

  update_watch_stats(links, routed, boundaries_.clock.unix_ms());

  if (routed.empty()) co_return;
  base::log("[ai-threads] wiki issues: routed {} notification(s) into {}", routed.size(), base::debug_form(routed));
  if (auto_inject) {
    const std::set<std::string> keys(routed.begin(), routed.end());
    for (const auto& key : keys) {
      for (;;) {
        const std::expected<json, Refusal> answer = co_await deliver(key, std::nullopt);
        if (!answer || !(answer->is_object() && answer->contains("ok") && (*answer)["ok"] == true)) break;
      }
    }
  }
  const auto refresher = census_refresher().get();
  co_await refresher->refresh();
}

}  // namespace td::ai
