// What the new-tab tests share: the staged labels they stage, read and clear, a census refresh
// that answers nothing and counts how often it was asked, and the open paths' waits made short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "core/ai/staged_labels.h"
#include "ai/threads/new_threads.h"
#include "base/slot.h"

namespace td::ai::testing {

inline void clear_staged_labels() {
  std::vector<std::string> keys;
  for (const auto& label : staged_labels()) keys.push_back(label.key);
  staged_labels_remove(keys);
}

// A label of `kind` named "n"; `created_ms` 0 leaves it unstamped.
inline void stage_label(const std::string& key, const std::string& kind, std::uint64_t created_ms = 0) {
  StagedLabel label;
  label.key = key;
  label.ai = kind;
  label.name = "n";
  label.created_ms = created_ms;
  staged_label_stage(std::move(label));
}

inline std::optional<StagedLabel> staged_label(const std::string& key) {
  for (const auto& label : staged_labels()) {
    if (label.key == key) return label;
  }
  return std::nullopt;
}

// Both censuses of the refresh fail ({"ok": false}, so the thread cache stays as it was) and count.
inline CensusRefreshSource counting_census_refresh(std::shared_ptr<std::atomic<int>> count) {
  auto refused = [count]() -> boost::asio::awaitable<nlohmann::json> {
    ++*count;
    co_return nlohmann::json{{"ok", false}};
  };
  return CensusRefreshSource{td::ai::process_thread_cache(), refused, refused};
}

// Every wait of the open paths a millisecond (on a test clock a wait passes at once anyway; the
// lengths tell the pauses apart where a test counts them).
inline NewThreads::Options quick_new_threads_options() {
  using std::chrono::milliseconds;
  NewThreads::Options options;
  options.settle = SettleOptions{milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1)};
  options.watch.quick_pass = milliseconds(1);
  options.watch.slow_pass = milliseconds(1);
  options.watch.retry_pass = milliseconds(1);
  options.heal.first_wait = milliseconds(1);
  options.heal.probe_gap = milliseconds(1);
  options.keybinding = KeybindingOptions{.poll = milliseconds(1), .between_chords = milliseconds(1),
                                         .reopen = milliseconds(1), .seed = {}};
  options.fallback = FallbackOptions{.late_check = milliseconds(1), .palette_poll = milliseconds(1)};
  options.new_claude = NewClaudeOptions{.poll = milliseconds(1), .placement = {.active_check = milliseconds(1),
                                                                               .relocate = milliseconds(1)}};
  options.first_run = FirstRunOptions{.second = milliseconds(1), .codex_cycle = milliseconds(1),
                                      .antigravity_cycle = milliseconds(1)};
  options.tui = NewTuiOptions{.rename_after_create = milliseconds(1)};
  return options;
}

// What a new tab's open meets while a test holds it: an empty census, and refreshes that answer
// nothing and are counted; the test hands both to the owner that opens the tab.
struct QuietNewTabCensus {
  const CensusRun census{.run = [](CensusContext, CensusLimits) -> boost::asio::awaitable<nlohmann::json> {
    co_return nlohmann::json{{"ok", true}, {"groups", nlohmann::json::array()}};
  }};
  std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
  const CensusRefreshSource refresh = counting_census_refresh(refreshes);
};

}  // namespace td::ai::testing
