#pragma once

// What the user sees in the editor once its extension answers at launch. The rule is to touch as
// little as possible: conversations on disk come back through the editor's own session restore and
// nothing is opened; restored Claude tabs are left alone; only when no Claude tab comes back is
// the Claude Code panel opened (unless the user opens Claude as a terminal). Every path that
// reaches the tidy closes the Explorer; the auxiliary bar goes too after an unclean previous run
// and whenever the panel was opened here. Every pause comes from LayoutTiming.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "workspace/editor/editor_exec.h"

namespace td::setup {

struct LayoutTiming {
  int tab_listings = 45;
  std::chrono::milliseconds tab_listing_pause{2000};
  int stability_listings = 10;
  std::chrono::milliseconds stability_pause{3000};
  // Before the side-bar and heal commands, so the workbench has laid itself out.
  std::chrono::milliseconds settle{1500};
};

// The editor-side neighbours of the step. The page-driven ones answer JSON; until the engine that
// drives the editor's pages is in this build they answer {ok: false, error: "not available in this
// build"}, so the step takes its own no-workbench path. The blocking ones run on the blocking pool.
struct LayoutNeighbours {
  std::function<boost::asio::awaitable<nlohmann::json>()> list_claude_tabs;  // {ok, tabs: [{label}]}
  std::function<boost::asio::awaitable<nlohmann::json>()> ensure_claude_open;  // {opened_via}
  std::function<boost::asio::awaitable<nlohmann::json>()> close_empty_groups;  // {closed_empty_groups}
  std::function<boost::asio::awaitable<nlohmann::json>()> close_untitled_tabs;  // {closed}
  std::function<void(const std::string& ai)> first_run_seed;
  std::function<bool(const std::string& ai)> opens_as_terminal;
  // Whether the previous run of the application ended without its clean-shutdown marker.
  std::function<bool()> prev_run_unclean;
  // One shell command in the workspace as the work user (blocking).
  std::function<workspace::ExecResult(const std::string& command)> dexec;
};
base::Slot<LayoutNeighbours>& layout_neighbours();

// True when `tabs` is an array with an entry whose text `label` contains "Claude".
bool has_claude_tab(const nlohmann::json& listing);

// Runs once per launch at the end of the editor preparation; ends on one of its four paths.
boost::asio::awaitable<void> arrange_editor_layout(LayoutTiming timing);

}  // namespace td::setup
