#pragma once

// Keeping new AI threads in the editor group where the user keeps them: the active group, the
// home group chosen from the census (the active group when it holds chat threads, else the group
// with the most), and the move of a tab into a target group one group step at a time, each step
// proven by locating the tab again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "ai/census/census.h"
#include "base/clock.h"
#include "webview/eval/frame_eval.h"
#include "core/ai/thread_cache.h"

namespace td::ai {

std::string_view active_group_script();
// The click ("clicked"/"gone") and active ("yes"/"no") scripts for the tab with a resource name.
std::string group_tab_click_script(std::string_view resource);
std::string group_tab_active_script(std::string_view resource);

// A trimmed signed decimal integer; -1 for no answer or anything else.
std::int64_t read_group_index(const std::optional<std::string>& answer);

// The home group from a census and the active group's index: the active group when it is 0 or
// more and holds chat threads (`tui` not true), else the first group with the most chat threads,
// else the active group.
std::int64_t home_group_from_census(const nlohmann::json& census, std::int64_t active_index);

// The workbench is asked over `frames`, which must outlive each call here.
boost::asio::awaitable<std::int64_t> ai_threads_active_group(const webview::FrameBus& frames);
// The census is the one in `cache` up to 10 s old on `clock`, else a fresh one on `census` bounded
// by 8 s (not cached here). The cache and the clock outlive the call.
boost::asio::awaitable<std::int64_t> ai_threads_home_group(const webview::FrameBus& frames, CensusRun census, ThreadCacheStores& cache,
                                                           const base::Clock& clock);

struct PlacementTiming {
  std::chrono::milliseconds active_check{200};  // before each of the 6 checks that the tab is active
  std::chrono::milliseconds relocate{120};      // before each of the 10 reads after a move
};

// Moves the tab into the target group: {moved:false, reason:"no target"|"tab not found"},
// {moved:false, already_there:true, group, groups}, {moved:false, error, from, at, target} or
// {moved, from_group, target_group, final_group, groups}. The tab is found and focused in the
// workbench; the move commands run in the editor through the extension `extension` reaches. The
// pauses are on `clock`.
boost::asio::awaitable<nlohmann::json> ai_threads_place_in_group(base::Clock& clock, const webview::FrameBus& frames,
                                                                 const ExtensionClient& extension,
                                                                 std::string resource, std::int64_t target,
                                                                 PlacementTiming timing = {});

}  // namespace td::ai
