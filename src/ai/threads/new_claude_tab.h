#pragma once

// One new Claude Code conversation tab, proved from the AI-thread census: Claude's
// new-conversation command, a watch for a thread id the census did not show before, once the
// panel-open command when none appeared, then the move into the user's home group, the focus and
// a census refresh. Every outcome is one answer; the call itself never fails.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/tabs/group_placement.h"

namespace td::ai {

class NewThreads;

// The `tid` of every thread of every group of a census, in census order; empty without `groups`.
std::vector<std::string> census_thread_ids(const nlohmann::json& census);

struct NewClaudeOptions {
  std::chrono::milliseconds poll{1500};  // before each census of the two watches (6, then 4)
  PlacementTiming placement{};           // the move of the new tab into the user's home group
};

// {ok, type:"claude", new_tid, focused, placed, created, result}.
boost::asio::awaitable<nlohmann::json> ai_threads_new_claude_impl(NewThreads& threads);

}  // namespace td::ai
