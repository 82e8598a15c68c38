#pragma once

// One new Claude Code conversation tab, proved from the AI-thread census: Claude's
// new-conversation command, a watch for a thread id the census did not show before, once the
// panel-open command when none appeared, then the move into the user's home group, the focus and
// a census refresh. Every outcome is one answer; the call itself never fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

// The `tid` of every thread of every group of a census, in census order; empty without `groups`.
std::vector<std::string> census_thread_ids(const nlohmann::json& census);

// What the road reaches; the defaults are the census, the settings, the workbench and Claude's
// panel commands.
struct NewClaudeSteps {
  std::function<boost::asio::awaitable<nlohmann::json>()> census;
  std::function<nlohmann::json()> settings;
  std::function<boost::asio::awaitable<std::int64_t>()> home_group;
  std::function<boost::asio::awaitable<std::vector<std::string>>()> tab_resources;
  std::function<boost::asio::awaitable<nlohmann::json>()> new_conversation;
  std::function<boost::asio::awaitable<nlohmann::json>()> open_panel;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string resource, std::int64_t group)> place;
  std::function<boost::asio::awaitable<nlohmann::json>(std::string tid)> focus;
  std::function<void(const nlohmann::json& census)> cache_put;
};
base::Slot<NewClaudeSteps>& new_claude_steps();

struct NewClaudeTiming {
  std::chrono::milliseconds poll{1500};  // before each census of the two watches (6, then 4)
};
base::Slot<NewClaudeTiming>& new_claude_timing();

// {ok, type:"claude", new_tid, focused, placed, created, result}.
boost::asio::awaitable<nlohmann::json> ai_threads_new_claude_impl();

}  // namespace td::ai
