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
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

struct LayoutTiming {
  int tab_listings = 45;
  std::chrono::milliseconds tab_listing_pause{2000};
  int stability_listings = 10;
  std::chrono::milliseconds stability_pause{3000};
  // Before the side-bar and heal commands, so the workbench has laid itself out.
  std::chrono::milliseconds settle{1500};
};

// True when `tabs` is an array with an entry whose text `label` contains "Claude".
bool has_claude_tab(const nlohmann::json& listing);

// Runs once per launch at the end of the editor preparation; ends on one of its four paths. The
// editor's pages are the AI engine's (core/ai/launch_layout.h); the Explorer and side bars are
// closed by workspace commands as the work user. After a run that ended without its
// clean-shutdown marker the layout is healed. The workspace commands run through `exec`, the
// pauses on `clock`.
boost::asio::awaitable<void> arrange_editor_layout(LayoutTiming timing, bool prev_run_unclean,
                                                   workspace::MachineExec exec, base::Clock& clock);

}  // namespace td::setup
