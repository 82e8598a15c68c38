#include "core/ai/staged_labels.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/ai/thread_stores.h"
#include "base/debug_form.h"
#include "base/guarded.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

base::Guarded<std::vector<StagedLabel>>& staged_list() { return process_staged_labels(); }

bool unusable_res(const std::optional<std::string>& res) { return !res || res->empty() || *res == "new"; }

LabelStep give_up(std::string reason) { return {LabelStep::GiveUp{std::move(reason)}}; }
LabelStep wait() { return {LabelStep::Wait{}}; }
LabelStep write(std::string sid) { return {LabelStep::Write{std::move(sid)}}; }

using nlohmann::json;

std::string text_of(const json& row, const char* name) { return base::json_text_or(row, name, ""); }

std::uint64_t born_ms_of(const std::vector<json>& sessions, const std::string& sid) {
  if (sid.empty()) return 0;
  for (const json& session : sessions) {
    if (text_of(session, "session_id") != sid) continue;
    const auto born = session.find("born");
    if (born != session.end() && (born->is_number_unsigned() || (born->is_number_integer() && born->get<std::int64_t>() >= 0))) {
      return born->get<std::uint64_t>() * 1000;
    }
    return 0;
  }
  return 0;
}

StagedTabView view_of(const StagedLabel& label, const std::vector<const json*>& rows, const std::vector<json>& sessions) {
  if (label.res && !label.res->empty()) {
    for (const json* row : rows) {
      // A new Codex panel's label waits on its extension resource: its workbench name is "new".
      if (!staged_res_matches(text_of(*row, "res"), *label.res) && !staged_res_matches(text_of(*row, "ext_res"), *label.res)) {
        continue;
      }
      StagedTabView::Present present{text_of(*row, "type"), text_of(*row, "sid"), 0, false};
      present.born_ms = born_ms_of(sessions, present.sid);
      const auto contested = row->find("sid_contested");
      present.contested = contested != row->end() && contested->is_array() && !contested->empty();
      return {present};
    }
  }
  for (const json* row : rows) {
    if (text_of(*row, "type") == label.ai && text_of(*row, "res").empty()) return {StagedTabView::Unidentified{}};
  }
  return {StagedTabView::Gone{}};
}

std::vector<StagedLabel> copy_of(base::Guarded<std::vector<StagedLabel>>& list) {
  std::lock_guard guard(list.mutex);
  return list.value;
}

void remove_from(base::Guarded<std::vector<StagedLabel>>& list, const std::vector<std::string>& keys) {
  std::lock_guard guard(list.mutex);
  std::erase_if(list.value, [&](const StagedLabel& label) { return std::ranges::find(keys, label.key) != keys.end(); });
}

}  // namespace

void staged_label_stage(StagedLabel label) {
  auto& list = staged_list();
  std::lock_guard guard(list.mutex);
  list.value.push_back(std::move(label));
}

bool staged_label_bind(const std::string& key, const std::string& res) {
  auto& list = staged_list();
  std::lock_guard guard(list.mutex);
  auto found = std::ranges::find(list.value, key, &StagedLabel::key);
  if (found == list.value.end()) return false;
  found->res = res;
  return true;
}

void staged_label_drop(const std::string& key) {
  auto& list = staged_list();
  std::lock_guard guard(list.mutex);
  std::erase_if(list.value, [&](const StagedLabel& label) { return label.key == key; });
}

std::vector<StagedLabel> staged_labels() { return copy_of(staged_list()); }

void staged_labels_remove(const std::vector<std::string>& keys) { remove_from(staged_list(), keys); }

StagedCounts staged_label_counts() {
  auto& list = staged_list();
  std::lock_guard guard(list.mutex);
  StagedCounts counts;
  for (const StagedLabel& label : list.value) {
    if (!label.tags.empty()) ++counts.with_tags;
    if (!label.name.empty()) ++counts.with_name;
  }
  return counts;
}

base::Guarded<std::vector<StagedLabel>>& process_staged_labels() {
  // Process-wide: a label asked by one route is decided by whichever census next sees its tab.
  static base::Guarded<std::vector<StagedLabel>> list;
  return list;
}

bool staged_res_matches(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == "new" || b == "new") return false;
  // Compared as characters: a cut inside a character would make two spellings of it differ.
  return base::utf8_prefix(a, kStagedResChars) == base::utf8_prefix(b, kStagedResChars);
}

LabelStep gate_staged_label_step(const StagedLabel& label, const StagedTabView& view, std::uint64_t now_ms) {
  const std::uint64_t age = now_ms > label.created_ms ? now_ms - label.created_ms : 0;
  if (age >= kStagedLabelMaxAgeMs) return give_up("its tab's conversation got no id within 4 hours");
  if (unusable_res(label.res)) {
    return age >= kStagedTabGraceMs ? give_up("the tab the call opened was never identified") : wait();
  }
  if (const auto* present = std::get_if<StagedTabView::Present>(&view.view)) {
    if (!present->ai.empty() && present->ai != label.ai) return give_up("its tab now holds another AI");
    if (present->sid.empty() || present->contested) return wait();
    // A session that started well before the label was staged is an older conversation of that tab.
    if (present->born_ms != 0 && present->born_ms + kStagedBornSlackMs < label.created_ms) return wait();
    return write(present->sid);
  }
  if (std::holds_alternative<StagedTabView::Gone>(view.view)) {
    return age >= kStagedTabGraceMs ? give_up("its tab is no longer open") : wait();
  }
  return wait();
}

LabelStep gate_job_label_step(const std::string& state, const std::optional<std::string>& sid) {
  static constexpr std::array<std::string_view, 2> kLive = {"working", "needs_you"};
  static constexpr std::array<std::string_view, 4> kFinished = {"done", "bound", "delivered", "still_working"};
  static constexpr std::array<std::string_view, 13> kUnderway = {
      "",         "picking",   "picked",    "opening",    "running",         "accepted",          "prefilled",
      "tab_found", "submitted", "forwarded", "delivering", "backend_running", "submit_unconfirmed"};
  const bool has_sid = sid && !sid->empty();
  if (std::ranges::find(kLive, state) != kLive.end()) return has_sid ? write(*sid) : wait();
  if (std::ranges::find(kFinished, state) != kFinished.end()) {
    return has_sid ? write(*sid) : give_up("the job finished without a conversation id");
  }
  if (std::ranges::find(kUnderway, state) != kUnderway.end()) return wait();
  return give_up("the job ended without reaching its conversation");
}

std::vector<std::pair<std::string, LabelStep>> decide_staged_labels(base::Guarded<std::vector<StagedLabel>>& list,
                                                                    const ThreadStoreFiles& files, const json& census,
                                                                    const std::vector<json>& disk_sessions,
                                                                    std::uint64_t now_ms) {
  std::vector<const json*> rows;
  if (census.is_object() && census.contains("groups") && census["groups"].is_array()) {
    for (const json& group : census["groups"]) {
      if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
      for (const json& row : group["threads"]) {
        if (row.is_object()) rows.push_back(&row);
      }
    }
  }
  std::vector<std::pair<std::string, LabelStep>> decided;
  for (const StagedLabel& label : copy_of(list)) {
    LabelStep step = gate_staged_label_step(label, view_of(label, rows, disk_sessions), now_ms);
    if (std::holds_alternative<LabelStep::Wait>(step.step)) continue;
    if (const auto* write = std::get_if<LabelStep::Write>(&step.step)) {
      const std::string key = fmt::format("{}:{}", label.ai, write->sid);
      if (!label.name.empty()) {
        if (const NamesSave save = ai_threads_name_set(files, key, label.name); save.written) {
          base::log("[ai-threads] staged name '{}' attached to {} (its own tab {})", label.name, key,
                    label.res.value_or(""));
        } else {
          base::log("[ai-threads] staged name '{}' for {} not saved: {}", label.name, key, save.written.error());
        }
      }
      if (!label.tags.empty()) {
        if (const TagsSave save = ai_threads_tags_set(files, key, label.tags, {}); save.written) {
          base::log("[ai-threads] staged tag(s) {} attached to {} (its own tab)", base::debug_form(save.tags), key);
        } else {
          base::log("[ai-threads] staged tag(s) {} for {} not saved: {}", base::debug_form(label.tags), key,
                    save.written.error());
        }
      }
    } else {
      base::log("[ai-threads] staged name '{}' / tags {} dropped: {}", label.name, base::debug_form(label.tags),
                std::get<LabelStep::GiveUp>(step.step).reason);
    }
    decided.emplace_back(label.key, std::move(step));
  }
  std::vector<std::string> keys;
  for (const auto& [key, step] : decided) keys.push_back(key);
  remove_from(list, keys);
  return decided;
}

}  // namespace td::ai
