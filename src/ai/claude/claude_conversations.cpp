#include "ai/claude/claude_conversations.h"

#include <algorithm>
#include <set>

#include "ai/claude/claude_tabs.h"
#include "ai/claude/scripts.h"
#include "ai/pages/census_script.h"
#include "ai/pages/extension_client.h"
#include "base/json_read.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "webview/eval/context_eval.h"

namespace td::ai {

namespace {

using nlohmann::json;

std::string compose_script(std::string_view mode) {
  return "(function(){var MODE=" + json(std::string(mode)).dump() + ";return (" +
         std::string(script_body(claude_compose_script_source())) + ")(MODE);})()";
}

std::string text_of(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

// A whole number that fits a signed 64-bit integer; 0 for anything else (fractions included).
std::int64_t int_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  return it->get<std::int64_t>();
}

bool bool_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

struct TabRow {
  std::int64_t index = 0;
  std::string label;
  bool active = false;
};

// The session log a row takes: among the unused logs whose `field` matches `key`, the newest
// (on equal times the later one in the list).
const SessionLog* best_session(const std::vector<SessionLog>& sessions, const std::set<std::string>& used,
                               std::string SessionLog::*field, std::string_view key) {
  const SessionLog* best = nullptr;
  for (const auto& log : sessions) {
    const std::string& text = log.*field;
    if (text.empty() || used.contains(log.s) || !titles_match(text, key)) continue;
    if (!best || log.m >= best->m) best = &log;
  }
  return best;
}

}  // namespace

std::string claude_rich_compose_script() { return compose_script("rich"); }
std::string claude_light_compose_script() { return compose_script("light"); }
std::string claude_contexts_compose_script() { return compose_script("contexts"); }

std::optional<Live> live_from_answer(std::int64_t context_id, std::string_view answer) {
  const json value = json::parse(answer, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto has = value.find("hasInput");
  if (has == value.end() || *has != true) return std::nullopt;
  return Live{context_id,          text_of(value, "title"), text_of(value, "firstUser"),
              text_of(value, "compose"), int_of(value, "msgs"), bool_of(value, "rcActive"),
              text_of(value, "rcUrl")};
}

std::string normalized_title(std::string_view text) {
  std::string_view t = base::trim_white_space(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  while (!t.empty()) {
    if (t.back() == ' ' || t.back() == '.') {
      t.remove_suffix(1);
    } else if (t.ends_with(kEllipsis)) {
      t.remove_suffix(kEllipsis.size());
    } else {
      break;
    }
  }
  const std::string lower = base::unicode_lower(t);
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < lower.size();) {
    const auto c = base::decode_utf8(lower, at);
    const std::size_t next = at + std::max<std::size_t>(c.length, 1);
    if (base::is_white_space(c.value)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(lower, at, next - at);
    }
    at = next;
  }
  return out;
}

bool titles_match(std::string_view a, std::string_view b) {
  const std::string x = normalized_title(a);
  const std::string y = normalized_title(b);
  if (x.empty() || y.empty()) return false;
  return x.starts_with(y) || y.starts_with(x);
}

bool is_placeholder_title(std::string_view text) {
  const std::string n = normalized_title(text);
  return n.empty() || n == "claude code" || n == "untitled";
}

json merge_claude_conversations(std::vector<Live> live, const json& tab_bar, const std::optional<json>& extension_tabs,
                                const std::vector<SessionLog>& sessions, bool with_session) {
  std::ranges::stable_sort(live, {}, &Live::context_id);
  std::vector<json> entries;
  if (tab_bar.is_object()) {
    const auto tabs = tab_bar.find("tabs");
    if (tabs != tab_bar.end() && tabs->is_array()) entries.assign(tabs->begin(), tabs->end());
  }
  entries = keep_claude_rows(std::move(entries), extension_tabs);

  std::vector<TabRow> rows;
  if (!entries.empty()) {
    for (const auto& entry : entries) {
      const json object = entry.is_object() ? entry : json::object();
      auto active = object.find("active");
      rows.push_back({int_of(object, "index"), text_of(object, "label"),
                      active != object.end() && active->is_boolean() && active->get<bool>()});
    }
  } else {
    for (std::size_t i = 0; i < live.size(); ++i) rows.push_back({static_cast<std::int64_t>(i), live[i].title, true});
  }

  std::set<std::int64_t> used_contexts;
  std::set<std::string> used_sessions;
  json conversations = json::array();
  for (const auto& row : rows) {
    const Live* found = nullptr;
    for (const auto& candidate : live) {
      if (!used_contexts.contains(candidate.context_id) && titles_match(candidate.title, row.label)) {
        found = &candidate;
        break;
      }
    }
    if (!found && row.active) {
      for (const auto& candidate : live) {
        if (!used_contexts.contains(candidate.context_id)) {
          found = &candidate;
          break;
        }
      }
    }
    if (found) used_contexts.insert(found->context_id);

    const SessionLog* session = nullptr;
    if (with_session) {
      if (found && !found->first_user.empty()) {
        session = best_session(sessions, used_sessions, &SessionLog::u, found->first_user);
      } else if (!is_placeholder_title(row.label)) {
        session = best_session(sessions, used_sessions, &SessionLog::t, row.label);
      }
      if (session) used_sessions.insert(session->s);
    }

    std::optional<std::string> candidate;
    if (session && !session->t.empty()) {
      candidate = session->t;
    } else if (found && !found->title.empty()) {
      candidate = found->title;
    }
    if (candidate && is_placeholder_title(*candidate)) candidate.reset();
    const std::string title = candidate ? *candidate : is_placeholder_title(row.label) ? "Untitled" : row.label;

    json out = {{"ordinal", row.index}, {"active", row.active}, {"loaded", found != nullptr}, {"title", title},
                {"tab_label", row.label}};
    out["context_id"] = found ? json(found->context_id) : json(nullptr);
    out["compose_text"] = found ? json(found->compose) : json(nullptr);
    out["msg_count"] = found ? json(found->msgs) : json(nullptr);
    out["rc_active"] = found ? json(found->rc_active) : json(nullptr);
    out["remote_control_url"] =
        found && found->rc_active && !found->rc_url.empty() ? json(found->rc_url) : json(nullptr);
    out["session_id"] = session ? json(session->s) : json(nullptr);
    conversations.push_back(std::move(out));
  }
  return json{{"ok", true}, {"count", conversations.size()}, {"conversations", std::move(conversations)},
              {"_note", kConversationsNote}};
}

boost::asio::awaitable<json> claude_conversations(const webview::FrameBus& frames, const ExtensionClient& extension,
                                                  bool with_session, bool fast, const SessionScriptRunner& scripts) {
  const std::string script = fast ? claude_light_compose_script() : claude_rich_compose_script();
  std::vector<Live> live;
  for (const auto& answer : co_await webview::cdp_eval_in_contexts(frames, script, {})) {
    if (auto record = live_from_answer(answer.ctx, answer.value)) live.push_back(std::move(*record));
  }
  // Without a tab bar no row comes from it.
  const auto tab_bar = co_await claude_list_tabs(frames);
  const std::optional<json> extension_tabs = co_await extension.get_json("/tabs", 2500);
  std::vector<SessionLog> sessions;
  if (with_session) sessions = co_await claude_session_index(scripts);
  co_return merge_claude_conversations(std::move(live), tab_bar ? *tab_bar : json::object(), extension_tabs, sessions,
                                       with_session);
}

boost::asio::awaitable<std::vector<std::pair<std::int64_t, std::string>>> claude_conversation_contexts(
    const webview::FrameBus& frames) {
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  for (const auto& answer : co_await webview::cdp_eval_in_contexts(frames, claude_contexts_compose_script(), {})) {
    const json value = json::parse(answer.value, nullptr, false);
    if (!value.is_object()) continue;
    const auto has = value.find("hasInput");
    if (has == value.end() || *has != true) continue;
    pairs.emplace_back(answer.ctx, text_of(value, "compose"));
  }
  std::ranges::stable_sort(pairs, {}, &std::pair<std::int64_t, std::string>::first);
  co_return pairs;
}

}  // namespace td::ai
