#pragma once

// Moving an AI thread's tab to another place inside its editor group, named by its resource name
// and proven by reading its position back: one move to the exact place first, then single steps
// left or right until it arrives or stops moving. Every move acts on the active editor, so the
// caller brings the tab to the front first. And the follow-up of a successful move: wait until the
// tab shows at its new place, then refresh the cached census.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

struct ReorderTiming {
  std::chrono::milliseconds one_shot_check{80};  // before each of the 12 checks after the one-shot move
  std::chrono::milliseconds step_poll{100};      // before each of the 10 polls after a step
};

// {ok, moved:false, already_there, group, index}, {ok, moved, group, index, from_index,
// target_index, via} or the final report {ok, moved, group, index, from_index, target_index}; or
// why it was not moved: no target, the tab not found, or a step failed (the refusal carries from,
// at, target). Its pauses are on `clock`; the tab is read over `frames` and moved by the commands
// sent through `extension`, which must outlive the call.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_reorder_tab(base::Clock& clock,
                                                                                      const webview::FrameBus& frames,
                                                                                      const ExtensionClient& extension,
                                                                                      std::string resource,
                                                                                      std::int64_t to_index,
                                                                                      ReorderTiming timing = {});

// The follow-up of a move: up to 12 checks, each after `pause`, until the tab shows at the
// target, then one census stored in the thread cache when ok.
struct ReorderSettleTiming {
  std::chrono::milliseconds pause{250};
};
// `refresh` is the census it stores, `clock` the one its checks pause on, `frames` (its own copy:
// the task may outlive its caller) the bus the tab is read over.
boost::asio::awaitable<void> reorder_settle(webview::FrameBus frames, std::string resource, std::int64_t target,
                                            CensusRefreshSource refresh, base::Clock& clock,
                                            ReorderSettleTiming timing = {});
// Starts it as a background task and returns at once.
void reorder_settle_task(webview::FrameBus frames, std::string resource, std::int64_t target,
                         CensusRefreshSource refresh, base::Clock& clock, ReorderSettleTiming timing = {});

}  // namespace td::ai
