#include "ai/mirror/dom_intake.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ai/census/census_refresh.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "ai/wiki/composer_drafts.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The listeners' events are read leniently: a member of the wrong type counts as missing.

// A whole number that is not negative, however the JSON value holds it.
std::optional<std::uint64_t> unsigned_member(const json& event, const char* name) {
  if (!event.is_object()) return std::nullopt;
  const auto it = event.find(name);
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// Calls `visit` on every row object of every group, in order, until it answers true.
template <class Visit>
void each_row(const json& tree, Visit&& visit) {
  if (!tree.is_object() || !tree.contains("groups") || !tree["groups"].is_array()) return;
  for (const auto& group : tree["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const auto& row : group["threads"]) {
      if (visit(row)) return;
    }
  }
}

// The first row whose chat box lives in that web view.
std::optional<json> row_of_webview(const json& tree, const std::string& webview_id) {
  std::optional<json> found;
  each_row(tree, [&](const json& row) {
    const json dom = row.is_object() ? row.value("dom", json()) : json();
    if (base::json_text(dom, "webview_id") != webview_id) return false;
    found = row;
    return true;
  });
  return found;
}

// "prompt_submitted": the thread is busy, unless something (a lifecycle hook saying the turn is
// over) recorded its state after the page saw the prompt.
void mark_busy(ThreadCacheStores& cache, const base::Clock& clock, const json& event, std::uint64_t ts) {
  const auto webview_id = base::json_text(event, "webview_id");
  if (!webview_id) return;
  const auto tree = ai_threads_cache_get(cache, std::chrono::seconds(300), clock);
  if (!tree) return;
  const auto row = row_of_webview(*tree, *webview_id);
  if (!row) return;
  const auto sid = base::json_text(*row, "sid");
  if (!sid) return;
  const auto activity = ai_threads_activity();
  const auto record = activity.find(*sid);
  if (record == activity.end() || ts == 0 || ts >= record->second.set_ms) ai_threads_activity_set(clock, *sid, "busy");
}

void save_draft(ThreadCacheStores& cache, const base::Clock& clock, const json& event) {
  const auto webview_id = base::json_text(event, "webview_id");
  if (!webview_id) return;
  const std::string draft = base::json_text(event, "draft").value_or("");
  const std::string title = base::json_text(event, "title").value_or("");

  // Under the web view's own id only while it names one thread: a pooled web view shows
  // whichever of its threads is in front, so its draft belongs to none in particular.
  if (const auto tree = ai_threads_cache_get(cache, std::chrono::seconds(600), clock)) {
    std::size_t uses = 0;
    each_row(*tree, [&](const json& row) {
      if (base::json_text(row, "wv") == *webview_id) ++uses;
      const json pool = row.is_object() ? row.value("wv_pool", json()) : json();
      if (pool.is_array()) {
        for (const auto& id : pool) {
          if (id.is_string() && id.get<std::string>() == *webview_id) ++uses;
        }
      }
      return false;
    });
    if (uses <= 1) ai_threads_draft_put(clock, *webview_id, draft, title);
  } else {
    ai_threads_draft_put(clock, *webview_id, draft, title);
  }

  if (const auto tree = ai_threads_cache_get(cache, std::chrono::seconds(600), clock)) {
    if (const auto row = row_of_webview(*tree, *webview_id)) {
      const auto sid = base::json_text(*row, "sid");
      if (sid && !sid->empty()) {
        ai_threads_draft_put(clock, fmt::format("{}:{}", base::json_text(*row, "type").value_or("claude"), *sid), draft, title);
      }
    }
  }
}

// Whether the snapshot brought a row that no census has seen yet.
bool take_snapshot(ThreadCacheStores& cache, const json& event) {
  if (!event.is_object() || !event.contains("groups") || !event["groups"].is_array()) return false;
  bool census_needed = false;
  ai_threads_cache_patch(cache, [&](json& tree) { return patch_tabs_snapshot(tree, event["groups"], census_needed); });
  return census_needed;
}

std::optional<std::int64_t> position_member(const json& event, const char* name) {
  const auto value = unsigned_member(event, name);
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

}  // namespace

boost::asio::awaitable<void> DomIntake::settled_census(std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await clock_.sleep_for(delay);
  co_await census_refresh(refresh_, clock_, std::chrono::milliseconds(0));
}

// The census refresh as a background task, after the page has had `delay` to settle.
void DomIntake::start_census(std::chrono::milliseconds delay) {
  base::spawn_task("census-refresh", settled_census(delay));
}

void DomIntake::census_debounced() {
  {
    std::lock_guard lock(debounce_mutex_);
    const base::TimePoint now = clock_.now();
    const auto last = ai_threads_dom_event_census_at(cache_);
    if (last && now - *last <= options_.census_debounce) return;
    set_ai_threads_dom_event_census_at(cache_, now);
  }
  start_census(options_.census_delay);
}

void DomIntake::ingest(json event) {
  const std::string name = base::json_text(event, "event").value_or("?");
  const std::uint64_t now_ms = clock_.unix_ms();

  const auto ts = unsigned_member(event, "ts");
  if (ts && now_ms > *ts && now_ms - *ts > kDomEventMaxAgeMs) return;

  if (name == "composer_draft") {
    save_draft(cache_, clock_, event);
    return;
  }
  if (name == "tabs_snapshot") {
    if (take_snapshot(cache_, event)) start_census(std::chrono::milliseconds(0));
    return;
  }

  const std::uint64_t seq = seq_.fetch_add(1) + 1;
  std::string shown = base::json_text(event, "label").value_or("");
  if (!base::json_text(event, "label")) shown = base::json_text(event, "webview_id").value_or("");
  base::log("[ai-threads] dom event #{}: {} {}", seq, name, shown);

  json entry = event;
  if (entry.is_object()) {
    entry["seq"] = seq;
    entry["received_ms"] = now_ms;
  }
  ai_threads_dom_events_push(cache_, std::move(entry));

  if (name == "prompt_submitted") {
    mark_busy(cache_, clock_, event, ts.value_or(0));
  } else if (name == "tab_closed") {
    const auto label = base::json_text(event, "label");
    if (label && !label->empty()) ai_threads_cache_patch(cache_, [&](json& tree) { return patch_tab_closed(tree, *label); });
  } else if (name == "tab_renamed") {
    const auto tid = base::json_text(event, "tid");
    const auto label = base::json_text(event, "label");
    if (tid && !tid->empty() && label && !label->empty()) {
      ai_threads_cache_patch(cache_, [&](json& tree) { return patch_tab_renamed(tree, *tid, *label); });
    }
  } else if (name == "group_focused" || name == "tab_foreground") {
    const auto group = position_member(event, "group");
    const auto tab = position_member(event, "tab");
    ai_threads_cache_patch(cache_, [&](json& tree) { return patch_focus(tree, group, tab); });
  }

  if (name == "tab_closed" || name == "tab_opened") {
    start_census(std::chrono::milliseconds(0));
  } else {
    census_debounced();
  }
}

}  // namespace td::ai
