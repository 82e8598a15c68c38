#include "ai/census/thread_binding.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/ai/composer_rows.h"
#include "core/ai/thread_probes.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;

// Thresholds of the working state: a transcript written this recently with a user or assistant
// record means the agent is at work; a "busy" mark outlives a quiet transcript only this long.
constexpr std::int64_t kFreshTranscriptMs = 15000;
constexpr std::int64_t kBusyOutlivesQuietMs = 45001;

template <class J>
std::string text_of(const J& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

template <class J>
bool has_text_member(const J& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

std::string trimmed(const std::string& text) { return std::string(base::trim_white_space(text)); }

// A JSON integer that fits a signed 64-bit number.
template <class J>
std::optional<std::int64_t> integer_of(const J& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

template <class J>
std::optional<std::int64_t> integer_member(const J& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : integer_of(*it);
}

json nonnegative_or_null(const json& row, const char* key) {
  const auto v = integer_member(row, key);
  return v && *v >= 0 ? json(*v) : json(nullptr);
}

json copy_or_null(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : json(*it);
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A web-view id inside a double-quoted CSS string: the id comes from a page's answer, so a quote
// or backslash in it must not end the string early.
std::string css_string_body(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The ids a row names in `wv` and `wv_pool`, each once.
std::set<std::string> named_webviews(const json& row) {
  std::set<std::string> ids;
  if (const std::string wv = text_of(row, "wv"); !wv.empty()) ids.insert(wv);
  if (row.contains("wv_pool") && row["wv_pool"].is_array()) {
    for (const json& id : row["wv_pool"])
      if (id.is_string()) ids.insert(id.get<std::string>());
  }
  return ids;
}

// The state of one census pass.
struct Pass {
  explicit Pass(const ThreadBindingInputs& inputs) : in(inputs), composers(composer_rows(inputs.contexts)) {}
  const ThreadBindingInputs& in;
  std::vector<ComposerRow> composers;
  std::uint32_t visible = 0;  // chat web views that said they are visible
  std::set<std::string> taken;  // web views bound by title or visible order
  std::uint32_t visible_picks = 0;
  std::map<std::string, std::uint32_t> webview_rows;  // web-view id -> rows naming it
  CensusCounts counts;
};

struct Binding {
  const ComposerRow* composer = nullptr;
  const char* via = "";
};

Binding bind_webview(Pass& pass, const json& row, const std::map<std::string, std::uint32_t>& label_counts) {
  const std::string wv = text_of(row, "wv");
  if (!wv.empty()) {
    for (const ComposerRow& c : pass.composers)
      if (c.webview_id == wv) return {&c, "webview-id"};
  }
  const std::string label = text_of(row, "label");
  std::set<std::string> pool;
  if (row.contains("wv_pool") && row["wv_pool"].is_array()) {
    for (const json& id : row["wv_pool"])
      if (id.is_string()) pool.insert(id.get<std::string>());
  }
  const ComposerRow* by_title = nullptr;
  std::size_t titled = 0;
  for (const ComposerRow& c : pass.composers) {
    if (!ai_threads_label_match(c.title, label)) continue;
    if (!pool.empty() && !pool.contains(c.webview_id)) continue;
    if (pass.taken.contains(c.webview_id)) continue;
    if (titled++ == 0) by_title = &c;
  }
  const auto same_label = label_counts.find(label);
  if (titled == 1 && same_label != label_counts.end() && same_label->second == 1) {
    pass.taken.insert(by_title->webview_id);
    return {by_title, "title"};
  }
  if (base::json_true(row, "active") && pass.visible_picks < pass.visible) {
    for (const ComposerRow& c : pass.composers) {
      if (!c.visible || pass.taken.contains(c.webview_id)) continue;
      pass.taken.insert(c.webview_id);
      ++pass.visible_picks;
      return {&c, "visible-order"};
    }
  }
  return {};
}

// The Claude conversations whose title the row's label begins, newest first; conversations that
// another tab held in the last census are left out when that leaves some.
std::vector<const nlohmann::ordered_json*> matching_conversations(const Pass& pass, const json& row) {
  const std::string label = text_of(row, "label");
  std::vector<const nlohmann::ordered_json*> matches;
  if (!pass.in.sessions.is_array()) return matches;
  for (const auto& record : pass.in.sessions) {
    if (!has_text_member(record, "title")) continue;
    if (ai_threads_title_prefix(label, record["title"].get_ref<const std::string&>())) matches.push_back(&record);
  }
  if (matches.size() < 2) return matches;
  std::ranges::stable_sort(matches, [](const auto* a, const auto* b) {
    return integer_member(*a, "mtime").value_or(0) > integer_member(*b, "mtime").value_or(0);
  });
  const std::string res = text_of(row, "res");
  std::vector<const nlohmann::ordered_json*> unclaimed;
  for (const auto* record : matches) {
    const std::string sid = text_of(*record, "session_id");
    const bool held_elsewhere = std::ranges::any_of(
        pass.in.previous_pairs, [&](const auto& pair) { return pair.second == sid && pair.first != res; });
    if (!held_elsewhere) unclaimed.push_back(record);
  }
  if (!unclaimed.empty() && unclaimed.size() < matches.size()) return unclaimed;
  return matches;
}

json working_from_activity(const Pass& pass, const std::string& sid, const nlohmann::ordered_json* newest) {
  const std::uint64_t now = pass.in.now_ms;
  std::optional<std::int64_t> age;
  bool fresh = false;
  if (newest) {
    if (const auto mtime = integer_member(*newest, "mtime"); mtime && *mtime != 0) {
      if (*mtime > 0) {
        const std::int64_t written_ms = *mtime > INT64_MAX / 1000 ? INT64_MAX : *mtime * 1000;
        age = std::max<std::int64_t>(0, static_cast<std::int64_t>(now) - written_ms);
      } else {
        age = 0;
      }
    }
    const std::string last = text_of(*newest, "last_type");
    fresh = age && *age < kFreshTranscriptMs && (last == "assistant" || last == "user");
  }
  const auto entry = pass.in.activity.find(sid);
  if (entry == pass.in.activity.end()) {
    return {{"state", fresh ? "busy" : "unknown"}, {"ms_in_state", nullptr}};
  }
  std::string state = entry->second.activity;
  if (state == "busy" && !(age && *age < kBusyOutlivesQuietMs)) {
    state = "idle";
  } else if (state == "idle" && fresh) {
    state = "busy";
  }
  return {{"state", state}, {"ms_in_state", since(now, entry->second.set_ms)}};
}

void attach_draft(const Pass& pass, json& row, const ComposerRow* composer) {
  const json& drafts = pass.in.drafts;
  if (!drafts.is_object()) return;
  const std::string sid = text_of(row, "sid");
  const json* entry = nullptr;
  if (!sid.empty()) {
    const auto it = drafts.find(text_of(row, "type") + ":" + sid);
    if (it != drafts.end()) entry = &*it;
  }
  const bool second_lookup = text_of(row, "res") != "new" && !sid.empty();
  if (!entry && second_lookup && composer) {
    // A web view that several rows name cannot tell whose draft it holds.
    const auto rows = pass.webview_rows.find(composer->webview_id);
    if (rows == pass.webview_rows.end() || rows->second <= 1) {
      const auto it = drafts.find(composer->webview_id);
      if (it != drafts.end()) entry = &*it;
    }
  }
  if (!entry || !entry->is_object()) return;
  if (!has_text_member(*entry, "text")) return;
  const std::string text = (*entry)["text"].get<std::string>();
  if (base::trim_white_space(text).empty()) return;
  if (composer && composer->has_text) return;
  row["draft"] = {{"text", text},
                  {"chars", base::utf8_length(text)},
                  {"saved_ms", entry->contains("saved_ms") ? (*entry)["saved_ms"] : json(nullptr)}};
}

void apply_name(const Pass& pass, json& row) {
  if (!has_text_member(row, "sid")) return;
  const std::string key = text_of(row, "type") + ":" + text_of(row, "sid");
  const json& names = pass.in.names;
  if (names.is_object()) {
    const auto it = names.find(key);
    if (it != names.end() && it->is_string()) {
      const std::string name = it->get<std::string>();
      row["custom_name"] = name;
      row["ai_title"] = has_text_member(row, "label_full") ? row["label_full"]
                        : has_text_member(row, "label")    ? row["label"]
                                                           : json("");
      row["label"] = name;
      row["label_full"] = name;
    }
  }
  row["rename_key"] = key;
}

void build_row(Pass& pass, json& row, bool focused, const std::map<std::string, std::uint32_t>& label_counts) {
  const Binding bound = bind_webview(pass, row, label_counts);
  const auto matches = matching_conversations(pass, row);
  const nlohmann::ordered_json* newest = matches.empty() ? nullptr : matches.front();
  bool agree = !matches.empty(), disagree = false;
  for (const auto* m : matches) {
    if ((*m)["title"] != (*newest)["title"]) agree = false, disagree = true;
  }

  if (bound.composer) {
    const ComposerRow& c = *bound.composer;
    row["dom"] = {{"tab", text_of(row, "tab_sel")},
                  {"tab_group", nonnegative_or_null(row, "tab_group")},
                  {"tab_index", nonnegative_or_null(row, "tab_index")},
                  {"webview_frame", fmt::format("iframe[src*=\"{}\"]", css_string_body(c.webview_id))},
                  {"webview_id", c.webview_id},
                  {"composer", c.composer_sel},
                  {"submit", c.submit_sel},
                  {"via", bound.via},
                  {"visible_composers", pass.visible}};
    row["instantiated"] = true;
    ++pass.counts.instantiated;
    row["remote_control"] = c.remote_control;
  } else {
    row["dom"] = {{"tab", text_of(row, "tab_sel")}};
    row["instantiated"] = pass.visible >= pass.composers.size() ? json(false) : json(nullptr);
    row["remote_control"] = nullptr;
  }
  row["foreground"] = focused && base::json_true(row, "active");
  const std::string ui_state = bound.composer && bound.composer->busy_ui ? "busy" : "idle";

  const std::string res = text_of(row, "res");
  const std::string type = text_of(row, "type");
  if (agree && has_text_member(*newest, "session_id") && res != "new") row["sid"] = (*newest)["session_id"];
  if (const std::string res_sid = text_of(row, "res_sid"); !res_sid.empty()) row["sid"] = res_sid;
  if (text_of(row, "sid").empty()) {
    const auto pin = pass.in.resumed.find(res);
    if (pin != pass.in.resumed.end() && pin->second.type == type) {
      row["sid"] = pin->second.sid;
      row["sid_source"] = "resume-pin";
    }
  }

  if (agree) {
    row["session"] = {{"running", integer_member(*newest, "pid").has_value()},
                      {"pid", copy_or_null(*newest, "pid")},
                      {"session_id", copy_or_null(*newest, "session_id")},
                      {"jsonl", copy_or_null(*newest, "jsonl")}};
    row["label_full"] = json((*newest)["title"]);
  } else {
    row["session"] = nullptr;
  }
  if (newest && newest->contains("automation") && !(*newest)["automation"].is_null()) {
    row["automation"] = json((*newest)["automation"]);
  }

  if (has_text_member(row, "sid")) row["working"] = working_from_activity(pass, text_of(row, "sid"), newest);
  if (bound.composer && !bound.composer->conv_id.empty() && !row.contains("sid")) {
    row["sid"] = bound.composer->conv_id;
    row["sid_source"] = "codex conversation id";
  }
  attach_draft(pass, row, bound.composer);
  if (type == "kimi" && !row.contains("sid") && has_text_member(row, "label")) {
    const auto kimi = pass.in.kimi.find(text_of(row, "label"));
    if (kimi != pass.in.kimi.end()) {
      row["sid"] = kimi->second;
      row["sid_source"] = "kimi session matched on disk";
    }
  }
  apply_name(pass, row);
  if (!row.contains("working") && type != "claude") {
    row["working"] = {{"state", ui_state}, {"ms_in_state", nullptr}, {"source", "ui"}};
  }
  if (disagree) row["session_ambiguous"] = true;
}

// Unclassified tabs whose title some chat web view shows are Claude tabs the strip could not tell.
void promote_unclassified(const json& tab_strip, const std::vector<ComposerRow>& composers, json& groups) {
  if (!tab_strip.is_object() || !tab_strip.contains("unclassified") || !tab_strip["unclassified"].is_array()) return;
  for (const json& entry : tab_strip["unclassified"]) {
    const std::string title = text_of(entry, "label");
    const auto group_of = integer_member(entry, "group");
    const auto tab_of = integer_member(entry, "tab");
    const std::uint64_t group = group_of && *group_of >= 0 ? static_cast<std::uint64_t>(*group_of) : 0;
    const std::uint64_t tab = tab_of && *tab_of >= 0 ? static_cast<std::uint64_t>(*tab_of) : 0;
    const bool shown = std::ranges::any_of(composers, [&](const ComposerRow& c) { return ai_threads_label_match(title, c.title); });
    if (!shown || group >= groups.size()) continue;
    json& target = groups[group];
    if (!target.is_object() || !target.contains("threads") || !target["threads"].is_array()) continue;
    target["threads"].push_back({{"tid", fmt::format("g{}t{}", group, tab)},
                                 {"label", title},
                                 {"type", "claude"},
                                 {"active", entry.contains("active") && entry["active"].is_boolean() ? entry["active"] : json(false)},
                                 {"promoted", true}});
  }
}

template <class F>
void each_row(json& groups, F&& f) {
  for (json& group : groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (json& row : group["threads"])
      if (row.is_object()) f(row);
  }
}

// Pins applied over rows that have no session id or one that several rows claim.
void apply_pins_over_contested(json& groups, const std::map<std::string, ResumePin>& pins) {
  std::map<std::string, std::uint32_t> claims;
  each_row(groups, [&](json& row) {
    if (const std::string sid = text_of(row, "sid"); !sid.empty()) ++claims[sid];
  });
  each_row(groups, [&](json& row) {
    const auto pin = pins.find(text_of(row, "res"));
    if (pin == pins.end() || pin->second.type != text_of(row, "type")) return;
    const bool has_sid = has_text_member(row, "sid");
    const std::string sid = text_of(row, "sid");
    if (has_sid && (sid == pin->second.sid || claims[sid] < 2)) return;
    row["sid"] = pin->second.sid;
    row["sid_source"] = "pin";
    // The thread key follows the conversation the row now names.
    row["rename_key"] = text_of(row, "type") + ":" + pin->second.sid;
  });
}

// One row keeps each session id: the tab whose own resource is that id, else the first claimant.
std::vector<ClearedClaim> settle_claims(json& groups, const std::map<std::string, ResumePin>& pins) {
  struct Claim {
    std::vector<std::string> labels;
    json* first = nullptr;
    json* owner = nullptr;  // the first row whose own resource is the id
  };
  std::map<std::string, Claim> claims;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> same_label;
  each_row(groups, [&](json& row) {
    if (const std::string label = trimmed(text_of(row, "label")); !label.empty()) {
      same_label[{text_of(row, "type"), label}].push_back(label);
    }
    const std::string sid = text_of(row, "sid");
    if (sid.empty()) return;
    Claim& claim = claims[sid];
    claim.labels.push_back(text_of(row, "label"));
    if (!claim.first) claim.first = &row;
    if (!claim.owner && text_of(row, "res") == sid) claim.owner = &row;
  });
  std::vector<ClearedClaim> cleared;
  each_row(groups, [&](json& row) {
    const std::string sid = text_of(row, "sid");
    if (sid.empty()) return;
    const Claim& claim = claims[sid];
    const json* keeper = claim.owner ? claim.owner : claim.first;
    if (&row != keeper) {
      row["sid"] = "";
      row.erase("rename_key");
      cleared.push_back({text_of(row, "label"), sid});
      return;
    }
    if (claim.owner) return;
    const std::string res = text_of(row, "res");
    const auto pin = pins.find(res);
    const bool strong = res == sid || (pin != pins.end() && pin->second.sid == sid) || !text_of(row, "sid_source").empty();
    if (claim.labels.size() >= 2) {
      row["sid_contested"] = claim.labels;
      return;
    }
    if (strong) return;
    const auto twins = same_label.find({text_of(row, "type"), trimmed(text_of(row, "label"))});
    if (twins != same_label.end() && twins->second.size() >= 2) row["sid_contested"] = twins->second;
  });
  return cleared;
}

}  // namespace

ThreadBinding ai_threads_bind_threads(const ThreadBindingInputs& in) {
  Pass pass(in);
  for (const ComposerRow& c : pass.composers) {
    if (c.visible) ++pass.visible;
    if (c.remote_control) ++pass.counts.remote_control;
  }
  pass.counts.composers = static_cast<std::uint32_t>(pass.composers.size());

  ThreadBinding out;
  const json& strip = in.tab_strip;
  if (strip.is_object() && strip.contains("groups") && strip["groups"].is_array()) out.groups = strip["groups"];
  each_row(out.groups, [&](json& row) {
    for (const std::string& id : named_webviews(row)) ++pass.webview_rows[id];
  });
  promote_unclassified(strip, pass.composers, out.groups);
  // A promoted row names no web view, so the counts above stay right.

  for (json& group : out.groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    const bool focused = base::json_true(group, "focused");
    std::map<std::string, std::uint32_t> label_counts;
    for (const json& row : group["threads"]) ++label_counts[text_of(row, "label")];
    for (json& row : group["threads"]) {
      if (!row.is_object()) continue;
      ++pass.counts.rows;
      ++pass.counts.by_type[has_text_member(row, "type") ? row["type"].get<std::string>() : "?"];
      if (focused && base::json_true(row, "active")) ++pass.counts.foreground;
      if (base::json_true(row, "tui")) {
        row["instantiated"] = true;
        row["working"] = {{"state", "unknown"}, {"source", "tui"}};
        continue;
      }
      build_row(pass, row, focused, label_counts);
    }
  }

  apply_pins_over_contested(out.groups, in.resumed);
  out.cleared = settle_claims(out.groups, in.resumed);
  out.counts = std::move(pass.counts);
  return out;
}

std::vector<std::pair<std::string, std::string>> census_claims(const json& census) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!census.is_object() || !census.contains("groups") || !census["groups"].is_array()) return pairs;
  for (const json& group : census["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const json& row : group["threads"]) {
      const std::string res = text_of(row, "res");
      const std::string sid = text_of(row, "sid");
      if (!res.empty() && res != "new" && !sid.empty()) pairs.emplace_back(res, sid);
    }
  }
  return pairs;
}

std::vector<std::string> kimi_labels_to_look_up(const json& tab_strip, const json& names) {
  std::vector<std::string> labels;
  if (!names.is_object()) return labels;
  const bool named_kimi = std::ranges::any_of(names.items(), [](const auto& item) { return item.key().starts_with("kimi:"); });
  if (!named_kimi || !tab_strip.is_object() || !tab_strip.contains("groups") || !tab_strip["groups"].is_array()) {
    return labels;
  }
  for (const json& group : tab_strip["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const json& row : group["threads"]) {
      const std::string label = text_of(row, "label");
      if (text_of(row, "type") == "kimi" && !label.empty()) labels.push_back(label);
    }
  }
  return labels;
}

void log_cleared_claims(SharedStores& stores, const std::vector<ClearedClaim>& cleared) {
  for (const ClearedClaim& claim : cleared) {
    if (!ai_threads_dedupe_logged_insert(stores, claim.label + "|" + claim.sid)) continue;
    base::log("[ai-threads] sid dedupe: '{}' claimed {} which another tab owns, clearing (logged once per boot)",
              claim.label, claim.sid);
  }
}

}  // namespace td::ai
