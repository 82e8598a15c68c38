#include "ai/tabs/group_placement.h"

#include <expected>
#include <limits>

#include "ai/census/census.h"
#include "ai/pages/census_script.h"
#include "ai/pages/workbench_eval.h"
#include "ai/tabs/scripts.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::ai {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kMaxMoves = 8;
constexpr int kActiveChecks = 6;
constexpr int kRelocateReads = 10;

std::string group_tab_call(std::string_view resource, bool click) {
  return std::string(script_body(group_tab_script_source())) + "(" +
         json(std::string(resource)).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
         (click ? "true" : "false") + ")";
}

std::size_t chat_threads(const json& group) {
  const auto threads = group.find("threads");
  if (threads == group.end() || !threads->is_array()) return 0;
  std::size_t count = 0;
  for (const auto& thread : *threads) {
    const bool tui = thread.is_object() && thread.contains("tui") && thread["tui"].is_boolean() &&
                     thread["tui"].get<bool>();
    if (!tui) ++count;
  }
  return count;
}

std::int64_t group_index(const json& group, std::size_t position) {
  if (group.is_object()) {
    const auto index = group.find("index");
    if (index != group.end()) {
      if (index->is_number_integer() && !index->is_number_unsigned()) return index->get<std::int64_t>();
      if (index->is_number_unsigned() &&
          index->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(index->get<std::uint64_t>());
      }
    }
  }
  return std::int64_t(position);
}

// The extension's answer to a command blocks, so the command runs off the task thread, on its own
// copy of the client.
boost::asio::awaitable<std::expected<std::string, std::string>> run_move(const ExtensionClient& extension,
                                                                         std::string command) {
  auto run = [extension, command = std::move(command)] { return extension.command(command, std::nullopt, false); };
  co_return co_await base::post_blocking("ai-threads group move", std::move(run));
}

}  // namespace

std::string_view active_group_script() { return script_body(active_group_script_source()); }
std::string group_tab_click_script(std::string_view resource) { return group_tab_call(resource, true); }
std::string group_tab_active_script(std::string_view resource) { return group_tab_call(resource, false); }

std::int64_t read_group_index(const std::optional<std::string>& answer) {
  if (!answer) return -1;
  const auto trimmed = base::trim_white_space(*answer);
  if (trimmed.find(',') != std::string_view::npos) return -1;
  return read_locate_answer(std::string(trimmed)).first;
}

std::int64_t home_group_from_census(const json& census, std::int64_t active_index) {
  bool active_has_chats = false;
  std::optional<std::int64_t> best;
  std::size_t best_count = 0;
  const auto groups = census.is_object() ? census.find("groups") : census.end();
  if (census.is_object() && groups != census.end() && groups->is_array()) {
    for (std::size_t n = 0; n < groups->size(); ++n) {
      const json& group = (*groups)[n];
      const std::int64_t index = group_index(group, n);
      const std::size_t count = group.is_object() ? chat_threads(group) : 0;
      if (index == active_index && count > 0) active_has_chats = true;
      if (count > 0 && count > best_count) {
        best = index;
        best_count = count;
      }
    }
  }
  if (active_index >= 0 && active_has_chats) return active_index;
  if (best) return *best;
  return active_index;
}

boost::asio::awaitable<std::int64_t> ai_threads_active_group(const webview::FrameBus& frames) {
  co_return read_group_index(co_await ai_threads_workbench_eval(frames, {}, std::string(active_group_script())));
}

boost::asio::awaitable<std::int64_t> ai_threads_home_group(const webview::FrameBus& frames, CensusRun run, ThreadCacheStores& cache,
                                                           const base::Clock& clock) {
  const std::int64_t active = co_await ai_threads_active_group(frames);
  json census = json::object();
  if (auto cached = ai_threads_cache_get(cache, 10s, clock)) {
    census = std::move(*cached);
  } else if (auto fresh = co_await base::within(8s, run.run(CensusContext{}, CensusLimits{}))) {
    census = std::move(*fresh);
  }
  co_return home_group_from_census(census, active);
}

boost::asio::awaitable<json> ai_threads_place_in_group(base::Clock& clock, const webview::FrameBus& frames,
                                                       const ExtensionClient& extension,
                                                       std::string resource, std::int64_t target,
                                                       PlacementTiming timing) {
  if (target < 0 || resource.empty()) co_return json{{"moved", false}, {"reason", "no target"}};
  const auto [from, groups] = co_await ai_threads_locate_tab(frames, resource);
  if (from < 0) co_return json{{"moved", false}, {"reason", "tab not found"}};
  if (from == target) {
    co_return json{{"moved", false}, {"already_there", true}, {"group", from}, {"groups", groups}};
  }
  const std::string click = group_tab_click_script(resource);
  const std::string active = group_tab_active_script(resource);
  std::int64_t current = from;
  for (int moves = 1; moves <= kMaxMoves; ++moves) {
    const std::string command = target < current ? "workbench.action.moveEditorToPreviousGroup"
                                                 : "workbench.action.moveEditorToNextGroup";
    (void)co_await ai_threads_workbench_eval(frames, {}, click);
    bool made_active = false;
    for (int check = 0; check < kActiveChecks && !made_active; ++check) {
      co_await clock.sleep_for(timing.active_check);
      made_active = co_await ai_threads_workbench_eval(frames, {}, active) == std::optional<std::string>("yes");
    }
    if (!made_active) {
      co_return json{{"moved", false},
                     {"error", "could not focus the tab to move it"},
                     {"from", from},
                     {"at", current},
                     {"target", target}};
    }
    const auto ran = co_await run_move(extension, command);
    if (!ran) {
      co_return json{{"moved", false},
                     {"error", "move command failed: " + ran.error()},
                     {"from", from},
                     {"at", current},
                     {"target", target}};
    }
    std::int64_t read = current;
    for (int attempt = 0; attempt < kRelocateReads; ++attempt) {
      co_await clock.sleep_for(timing.relocate);
      read = (co_await ai_threads_locate_tab(frames, resource)).first;
      if (read >= 0 && read != current) break;
    }
    current = read;
    if (current == -1 || current == target) break;
  }
  const auto [final_group, final_groups] = co_await ai_threads_locate_tab(frames, resource);
  if (final_group == target) {
    base::log("[ai-threads] new thread opened in editor group {}; moved it into group {} ({} groups now)", from,
              target, final_groups);
  }
  co_return json{{"moved", final_group == target},
                 {"from_group", from},
                 {"target_group", target},
                 {"final_group", final_group},
                 {"groups", final_groups}};
}

}  // namespace td::ai
