#include "ai/jobs/keep_front.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ai/jobs/background_run.h"
#include "ai/pages/extension_client.h"
#include "ai/tabs/tab_focus.h"
#include "core/ai/refusal.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::uint64_t kTabListLimitMs = 2500;

std::string tid_of(std::int64_t group, std::int64_t tab) { return fmt::format("g{}t{}", group, tab); }

}  // namespace

std::vector<TabRow> rows_from(const json& answer) {
  std::vector<TabRow> rows;
  if (!answer.is_object()) return rows;
  const auto tabs = answer.find("tabs");
  if (tabs == answer.end() || !tabs->is_array()) return rows;
  for (const json& element : *tabs) {
    if (!element.is_object()) continue;
    const auto group = base::json_signed(element, "groupIndex");
    const auto tab = base::json_signed(element, "tabIndex");
    if (!group || !tab) continue;
    const auto key = element.find("key");
    rows.push_back(TabRow{.group_index = *group,
                          .tab_index = *tab,
                          .key = key != element.end() && key->is_string() ? key->get<std::string>() : "",
                          .active = base::json_true(element, "active"),
                          .active_group = base::json_true(element, "isActiveGroup")});
  }
  return rows;
}

boost::asio::awaitable<std::optional<std::vector<TabRow>>> editor_tab_rows(ExtensionClient extension) {
  const std::optional<json> answer = co_await extension.get_json("/tabs", kTabListLimitMs);
  if (!answer) co_return std::nullopt;
  std::vector<TabRow> rows = rows_from(*answer);
  if (rows.empty()) co_return std::nullopt;
  co_return rows;
}

std::vector<std::string> restore_plan(const std::vector<TabRow>& before, const std::vector<TabRow>& after) {
  std::optional<std::int64_t> active_group_after;
  for (const auto& row : after) {
    if (row.active_group) {
      active_group_after = row.group_index;
      break;
    }
  }
  auto count_in = [](const std::vector<TabRow>& rows, std::int64_t group) {
    std::size_t n = 0;
    for (const auto& row : rows) n += row.group_index == group;
    return n;
  };

  std::vector<std::string> plan;
  std::optional<std::string> held_back;
  for (const auto& front : before) {
    if (!front.active) continue;
    const std::int64_t g = front.group_index;
    bool same_front = false;
    for (const auto& row : after) {
      if (row.group_index == g && row.active) {
        same_front = row.key == front.key && row.tab_index == front.tab_index;
        break;
      }
    }
    bool was_active_group = false;
    for (const auto& row : before) was_active_group |= row.group_index == g && row.active_group;
    if (same_front && (!was_active_group || active_group_after == g)) continue;

    std::optional<std::int64_t> target;
    if (!front.key.empty()) {
      std::optional<std::uint64_t> nearest;
      for (const auto& row : after) {
        if (row.group_index != g || row.key != front.key) continue;
        const auto distance = static_cast<std::uint64_t>(std::llabs(row.tab_index - front.tab_index));
        if (!nearest || distance < *nearest) {
          nearest = distance;
          target = row.tab_index;
        }
      }
    }
    if (!target && count_in(after, g) == count_in(before, g)) {
      for (const auto& row : after) {
        if (row.group_index == g && row.tab_index == front.tab_index) {
          target = front.tab_index;
          break;
        }
      }
    }
    if (!target) continue;
    if (was_active_group) {
      held_back = tid_of(g, *target);
    } else {
      plan.push_back(tid_of(g, *target));
    }
  }
  if (held_back) plan.push_back(*held_back);
  return plan;
}

namespace {

// The front tabs of `before` brought back after the delivery: what was revealed, or why nothing
// could be (the tab list did not answer before or after).
boost::asio::awaitable<std::expected<json, Refusal>> restore_front(std::optional<std::vector<TabRow>> before,
                                                                   base::Clock& clock, TabActions& actions,
                                                                   const webview::FrameBus& frames,
                                                                   const ExtensionClient& extension,
                                                                   webview::GateContext gate) {
  if (!before) co_return std::unexpected(Refusal{RefusalCode::front_tabs_unread_before, std::string(kRowsMissingBefore)});
  // The editor settles after the delivery before the second reading.
  co_await clock.sleep_for(kRestoreSettle);
  const auto after = co_await editor_tab_rows(extension);
  if (!after) co_return std::unexpected(Refusal{RefusalCode::front_tabs_unread_after, std::string(kRowsMissingAfter)});
  const std::vector<std::string> plan = restore_plan(*before, *after);
  json revealed = json::array();
  bool all_ok = true;
  for (const auto& tid : plan) {
    const json focused = co_await ai_threads_focus(clock, actions, frames, extension, tid, "", gate);
    const json ok_member = focused.is_object() ? focused.value("ok", json()) : json();
    const bool ok = ok_member.is_boolean() && ok_member.get<bool>();
    all_ok = all_ok && ok;
    revealed.push_back({{"tid", tid}, {"ok", ok}});
  }
  base::log("[ai-threads] focus:false restored the front tabs: {}", base::debug_form(plan));
  co_return json{{"ok", all_ok}, {"revealed", revealed}, {"unchanged", plan.empty()}};
}

}  // namespace

boost::asio::awaitable<json> keep_front(bool keep, std::function<boost::asio::awaitable<json>()> delivery,
                                        base::Clock& clock, TabActions& actions, const webview::FrameBus& frames,
                                        ExtensionClient extension,
                                        webview::GateContext gate) {
  if (!keep) co_return co_await delivery();
  auto before = co_await editor_tab_rows(extension);
  json answer = co_await delivery();
  std::expected<json, Refusal> restored = co_await restore_front(std::move(before), clock, actions, frames, extension, gate);
  json report = answer_of(std::move(restored));
  if (answer.is_object()) answer["focus_restored"] = std::move(report);
  co_return answer;
}

}  // namespace td::ai
