#pragma once

// The control API's POST /ai-threads/focus (bring one thread's tab to the front, optionally with a
// short glow) and POST /ai-threads/reorder (move it inside its editor group, then follow it until
// it settles and refresh the cached census).

#include <chrono>
#include <memory>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/pages/extension_client.h"
#include "ai/tabs/tab_reorder.h"
#include "base/clock.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// What the routes wait for, on which clock, and the censuses they run. The program makes one; a
// test makes its own with censuses that script their answers.
class FocusRoutes {
 public:
  struct Options {
    std::chrono::milliseconds before_reorder{300};  // between the focus and the move
    ReorderTiming reorder{};
    ReorderSettleTiming settle{};
  };
  struct Boundaries {
    base::Clock& clock;
    webview::FrameBus frames;   // the tab clicks run in the editor's frames over it
    ExtensionClient extension;  // the extension that reveals a tab before any click
    CensusRun census;               // the fresh census that finds the tab of a session id
    CensusRefreshSource refresh;    // the census a finished move leaves behind
    // The sids replaced by others, which a session id's lookup falls back on: entry hands the
    // delivery's map, a test its own.
    base::Guarded<SidAliasMap>& aliases;
    // Where the tabs it brings to the front are noted for the tab keeper: entry hands the program's
    // one, a test may hand its own.
    std::shared_ptr<TabActions> tab_actions = std::make_shared<TabActions>();
  };
  explicit FocusRoutes(Boundaries boundaries);
  FocusRoutes(Boundaries boundaries, Options options);
  FocusRoutes(const FocusRoutes&) = delete;
  FocusRoutes& operator=(const FocusRoutes&) = delete;

  const Options& options() const { return options_; }
  base::Clock& clock() const { return clock_; }
  const webview::FrameBus& frames() const { return frames_; }
  const ExtensionClient& extension() const { return extension_; }
  const CensusRun& census() const { return census_; }
  const CensusRefreshSource& refresh() const { return refresh_; }
  base::Guarded<SidAliasMap>& aliases() const { return aliases_; }
  TabActions& tab_actions() const { return *tab_actions_; }

 private:
  base::Clock& clock_;
  const webview::FrameBus frames_;
  const ExtensionClient extension_;
  CensusRun census_;
  CensusRefreshSource refresh_;
  base::Guarded<SidAliasMap>& aliases_;
  std::shared_ptr<TabActions> tab_actions_;
  Options options_;
};

// Puts the handlers behind the catalogued routes; they serve through `routes`, which outlives
// every request.
void install_focus_routes(FocusRoutes& routes);

}  // namespace td::ai
