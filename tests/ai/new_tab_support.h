// What the new-tab tests share: the staged labels they stage, read and clear, and a census refresh
// that answers nothing and counts how often it was asked.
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
#include "ai/staged_labels.h"
#include "ai/threads/settle_tasks.h"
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
  return CensusRefreshSource{refused, refused};
}

// What a new tab's open meets while a test holds it: an empty census for its home group, refreshes
// that answer nothing and are counted, and a settle task that does not wait.
struct QuietNewTabCensus {
  base::ScopedInstall<CensusRun> census{
      census_run(), CensusRun{.run = [](CensusContext, CensusLimits) -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"ok", true}, {"groups", nlohmann::json::array()}};
      }}};
  std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
  base::ScopedInstall<CensusRefreshSource> refresh{census_refresh_source(), counting_census_refresh(refreshes)};
  base::ScopedInstall<SettleTiming> settle{
      settle_timing(), SettleTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(1), std::chrono::milliseconds(1)}};
};

}  // namespace td::ai::testing
