#include "ai/mirror/webview_follow.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "ai/sessions/claude_sessions.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::ai {

using nlohmann::json;
namespace {

bool is_chat_kind(std::string_view kind) {
  return kind == "claude" || kind == "codex" || kind == "kimi" || kind == "antigravity";
}

// A label cut short matches the longer title, and the other way round.
bool labels_match(const std::string& candidate, const std::string& wanted) {
  return !candidate.empty() && (candidate == wanted || candidate.starts_with(wanted) || wanted.starts_with(candidate));
}

}  // namespace

// Until an application is registered the event goes nowhere.
void WebviewFollow::emit_to_app(std::string_view event, const json& payload) {
  shell::AppHandle app;
  {
    std::lock_guard lock(app_mutex_);
    app = app_;
  }
  if (app) app->emit(event, payload);
}

boost::asio::awaitable<void> WebviewFollow::naming(ActiveChat chat, std::uint64_t mine, bool warmed) {
  co_await clock_.sleep_for(options_.settle);
  if (generation_.load() != mine) co_return;
  const std::optional<std::string> sid = sid_now(chat);
  if (!sid && warmed) warm_disk_index(15);
  const std::string key = sid ? *sid : chat.kind + ":" + chat.label;
  name_chat(key, sid, chat.kind, chat.label);
}

void WebviewFollow::register_app(shell::AppHandle app) {
  std::lock_guard lock(app_mutex_);
  app_ = std::move(app);
}

std::optional<ActiveChat> active_chat_of(const json& tabs) {
  if (!tabs.is_array()) return std::nullopt;
  for (const auto& tab : tabs) {
    if (!tab.is_object() || !base::json_true(tab, "active") || !base::json_true(tab, "isActiveGroup")) continue;
    const std::string kind = base::json_text_or(tab, "kind", "");
    if (!is_chat_kind(kind)) return std::nullopt;
    ActiveChat chat;
    chat.kind = kind;
    chat.label = std::string(base::trim_white_space(base::json_text_or(tab, "label", "")));
    chat.group = base::json_signed(tab, "groupIndex").value_or(-1);
    chat.index = base::json_signed(tab, "tabIndex").value_or(-1);
    return chat;
  }
  return std::nullopt;
}

std::string follow_normalised_label(std::string_view label) {
  std::string_view text = base::trim_white_space(label);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  for (;;) {
    if (text.ends_with(' ') || text.ends_with('.')) {
      text.remove_suffix(1);
    } else if (text.ends_with(kEllipsis)) {
      text.remove_suffix(kEllipsis.size());
    } else {
      break;
    }
  }
  return base::to_lower(text);
}

bool generic_chat_label(std::string_view label) {
  static constexpr std::string_view kGeneric[] = {"",         "kimi",      "codex",       "untitled",        "new chat",
                                                  "kimi code", "claude code", "antigravity", "new conversation"};
  const std::string normal = follow_normalised_label(label);
  return std::find(std::begin(kGeneric), std::end(kGeneric), normal) != std::end(kGeneric);
}

std::optional<std::string> sid_for_chat_at(const json& census, const ActiveChat& chat, bool allow_position) {
  if (generic_chat_label(chat.label)) return std::nullopt;
  const std::string needle = follow_normalised_label(chat.label);
  std::vector<const json*> candidates;
  for (const json* thread : census_thread_rows(census)) {
    if (base::json_text_or(*thread, "type", "claude") == chat.kind) candidates.push_back(thread);
  }
  if (!needle.empty()) {
    std::vector<std::string> sids;
    for (const json* thread : candidates) {
      for (const char* key : {"label", "label_full", "ai_title", "custom_name"}) {
        if (!labels_match(follow_normalised_label(base::json_text_or(*thread, key, "")), needle)) continue;
        const std::string sid = base::json_text_or(*thread, "sid", "");
        if (!sid.empty()) sids.push_back(sid);
        break;
      }
    }
    std::sort(sids.begin(), sids.end());
    sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
    if (sids.size() == 1) return sids.front();
  }
  if (!allow_position) return std::nullopt;
  for (const json* thread : candidates) {
    if (base::json_signed(*thread, "tab_group") != chat.group || base::json_signed(*thread, "tab_index") != chat.index) continue;
    const std::string sid = base::json_text_or(*thread, "sid", "");
    if (sid.empty()) return std::nullopt;
    return sid;
  }
  return std::nullopt;
}

std::optional<std::string> sid_from_disk(const json& rows, std::string_view label) {
  const std::string needle = follow_normalised_label(label);
  if (needle.empty() || needle == "untitled" || needle == "claude code") return std::nullopt;
  if (!rows.is_array()) return std::nullopt;
  std::vector<const json*> matching;
  std::vector<const json*> live;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    if (!labels_match(follow_normalised_label(base::json_text_or(row, "title", "")), needle) &&
        !labels_match(follow_normalised_label(base::json_text_or(row, "ai_title", "")), needle)) {
      continue;
    }
    matching.push_back(&row);
    auto pid = row.find("pid");
    if (pid != row.end() && !pid->is_null()) live.push_back(&row);
  }
  const json* answer = nullptr;
  if (live.size() == 1) answer = live.front();
  else if (live.empty() && matching.size() == 1) answer = matching.front();
  if (!answer) return std::nullopt;
  auto sid = answer->find("session_id");
  if (sid == answer->end() || !sid->is_string()) return std::nullopt;
  return sid->get<std::string>();
}

std::optional<std::string> WebviewFollow::sid_now(const ActiveChat& chat) {
  if (const auto census = ai_threads_cache_get(cache_, kLastCensusAge, clock_)) {
    bool allow_position = true;
    auto age = census->find("cache_age_ms");
    if (age != census->end() && age->is_number_integer() && age->get<std::int64_t>() >= options_.position_trust.count()) {
      allow_position = false;
    }
    if (auto sid = sid_for_chat_at(*census, chat, allow_position)) return sid;
  }
  if (chat.kind != "claude") return std::nullopt;
  json rows;
  {
    std::lock_guard lock(disk_mutex_);
    if (!disk_index_) return std::nullopt;
    rows = disk_index_->first;
  }
  return sid_from_disk(rows, chat.label);
}

void WebviewFollow::warm_disk_index(std::uint64_t max_age_seconds) {
  {
    std::lock_guard lock(disk_mutex_);
    if (disk_index_ && clock_.now() - disk_index_->second < std::chrono::seconds(max_age_seconds)) return;
  }
  if (disk_index_busy_.exchange(true)) return;
  base::spawn_task("webview follow disk index", read_disk_index());
}

boost::asio::awaitable<void> WebviewFollow::read_disk_index() {
  const ConversationRecords records = co_await ai_threads_disk_sessions(scripts_);
  json rows = json::parse(records.dump(), nullptr, false);
  if (rows.is_array() && !rows.empty()) {
    std::lock_guard lock(disk_mutex_);
    disk_index_.emplace(std::move(rows), clock_.now());
  }
  disk_index_busy_ = false;
}

bool WebviewFollow::name_chat(const std::string& key, const std::optional<std::string>& sid, const std::string& kind,
                              const std::string& label) {
  {
    std::lock_guard lock(named_mutex_);
    if (key == last_named_) return false;
    last_named_ = key;
  }
  const json payload = {{"ai", kind}, {"key", key}, {"label", label}, {"sid", sid ? json(*sid) : json(nullptr)}};
  emit_to_app("webview-follow-active-chat", payload);
  return true;
}

void WebviewFollow::on_census(const json& tabs) {
  const std::uint64_t mine = ++generation_;
  std::optional<ActiveChat> chat = active_chat_of(tabs);
  if (!chat) return;
  bool warmed = false;
  if (chat->kind == "claude") {
    warm_disk_index(60);
    warmed = true;
  }
  auto task = [this, chat = std::move(*chat), mine, warmed]() { return naming(chat, mine, warmed); };
  base::spawn_task("webview follow", std::move(task));
}

}  // namespace td::ai
