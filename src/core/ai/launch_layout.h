#pragma once

// What the launch-time editor layout asks of the AI-thread engine: the Claude tab list, the Claude
// panel opened, the clean-up of empty editor groups and scratch tabs, and an agent's first-run
// seed. The engine drives the editor's pages from libraries above this one, so
// entry/services.cpp installs the real ones; until then each page is refused as not available
// (its answer {ok: false, error: "not available in this build"}) and the seed does nothing.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "core/ai/refusal.h"

namespace td::ai {

// A page's answer, or why it gave none.
using PageAnswer = std::expected<nlohmann::json, Refusal>;

struct LaunchLayout {
  std::function<boost::asio::awaitable<PageAnswer>()> list_claude_tabs;     // {ok, tabs: [{label}]}
  std::function<boost::asio::awaitable<PageAnswer>()> ensure_claude_open;   // {opened_via}
  std::function<boost::asio::awaitable<PageAnswer>()> close_empty_groups;   // {closed_empty_groups}
  std::function<boost::asio::awaitable<PageAnswer>()> close_untitled_tabs;  // {closed}
  // Ends once the seed is written or its own limit has run out.
  std::function<boost::asio::awaitable<void>(std::string ai)> first_run_seed;
};
base::Slot<LaunchLayout>& launch_layout();

}  // namespace td::ai
