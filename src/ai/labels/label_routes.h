#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/claude/claude_title.h"
#include "ai/pages/extension_client.h"
#include "ai/wiki/wiki_access.h"
#include "ai/sessions/kimi_sessions.h"
#include "base/clock.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/frame_eval.h"

// The control API's names, tags and repository links of AI threads: POST /ai-threads/rename,
// /ai-threads/tag and /ai-threads/repo-link work out the thread's stable key ("<ai>:<sid>") and
// change its store; the GETs read the stores back. A thread named by its tab id is looked up in
// the census cached in the last 10 s, else in a fresh census.

namespace td::ai {

// A rename also becomes the agent's own title of the conversation: Codex's (codex_native_thread),
// Claude Code's (claude_title_write); a Kimi rename keys its label by the session the tab shows.
// The Codex title writer's two requests.
nlohmann::json codex_resolve_request(const std::string& resource);
nlohmann::json codex_rename_request(const std::string& id, const std::string& name);

// What the routes wait for, on which clock, the censuses they run, the wiki a repository link is
// checked at and the write of Claude Code's own title. The program makes one; a test makes its
// own with a test clock and stand-ins that script their answers.
class LabelRoutes {
 public:
  // How long a rename lets the editor settle before it reads the tab's label back; how many more
  // times, and how far apart, a Codex rename reads its conversation's tab label until it shows the
  // name.
  struct Options {
    std::chrono::milliseconds readback{500};
    int codex_rereads = 6;
    std::chrono::milliseconds codex_reread_gap{500};
    // A terminal's rename: how often, and how far apart, it checks that the terminal came to the
    // front, and how long VS Code gets to retitle the tab before it is read.
    int terminal_front_checks = 8;
    std::chrono::milliseconds terminal_front_gap{250};
    std::chrono::milliseconds terminal_settle{900};
    CensusLimits census{};  // the fresh census of a thread named by its tab id
  };
  struct Boundaries {
    base::Clock& clock;
    WikiAccess& wiki;               // where a repository link must name a page
    webview::FrameBus frames;       // the editor's frames a terminal's tab is clicked to the front in
    ExtensionClient extension;      // the extension that reveals that tab before any click
    CensusRun census;               // the fresh census of a thread named by its tab id
    CensusRefreshSource refresh;    // the census a stored change leaves behind
    ClaudeTitleWrite claude_title{};  // a Claude thread's rename
    // Where Codex's own titles are read and written and the Kimi index is run: entry hands the
    // program's runner, a test its own.
    SessionScriptRunner scripts{};
    // The session a Kimi tab shows, by its title; empty: the panels through `extension`, then the
    // index through `scripts`.
    KimiSidLookup kimi{};
    // Where the tabs it brings to the front are noted for the tab keeper: entry hands the program's
    // one, a test may hand its own.
    std::shared_ptr<TabActions> tab_actions = std::make_shared<TabActions>();
  };
  explicit LabelRoutes(Boundaries boundaries);
  LabelRoutes(Boundaries boundaries, Options options);
  LabelRoutes(const LabelRoutes&) = delete;
  LabelRoutes& operator=(const LabelRoutes&) = delete;

  const Options& options() const { return options_; }
  base::Clock& clock() const { return clock_; }
  const CensusRun& census() const { return census_; }
  WikiAccess& wiki() const { return wiki_; }
  const webview::FrameBus& frames() const { return frames_; }
  const ExtensionClient& extension() const { return extension_; }
  // The thread cache its refresh stores in, which the row lookups read first.
  ThreadCacheStores& cache() const { return refresh_.cache; }
  TabActions& tab_actions() const { return *tab_actions_; }
  const ClaudeTitleWrite& claude_title() const { return claude_title_; }
  const KimiSidLookup& kimi() const { return kimi_; }
  const SessionScriptRunner& scripts() const { return scripts_; }
  // Refreshes the cached thread tree in the background once a route stored a change.
  void refresh_soon() const;

 private:
  base::Clock& clock_;
  WikiAccess& wiki_;
  const webview::FrameBus frames_;
  const ExtensionClient extension_;
  CensusRun census_;
  CensusRefreshSource refresh_;
  ClaudeTitleWrite claude_title_;
  const SessionScriptRunner scripts_;
  KimiSidLookup kimi_;
  std::shared_ptr<TabActions> tab_actions_;
  Options options_;
};

// The group and tab numbers of a tab id "g<group>t<tab>".
std::optional<std::pair<int, int>> tid_position(std::string_view tid);
// The workbench scripts that put a name on the tab at a position ("ok", "gone", or "" outside the
// workbench) and read it back ({"here": its label, "any": whether any tab shows the name}). Each
// takes the position and name as one JSON argument, so no name can change the script.
std::string tab_label_write_script(int group, int tab, const std::string& name);
std::string tab_label_read_script(int group, int tab, const std::string& name);
// True when a tab label shows the name: the name itself, or its start cut with "…".
bool tab_label_shows(std::string_view label, std::string_view name);

// The owner/slug of a repository link as the wiki's page path ("/api/pages/<owner>/<slug>", each
// part percent-encoded), or none when the text is not exactly two non-empty parts, or a part is
// "." or "..".
std::optional<std::string> repo_wiki_page_path(const std::string& repo);

// Puts the handlers behind the catalogued routes; they serve through `routes`, which outlives
// every request.
void install_label_routes(LabelRoutes& routes);

}  // namespace td::ai
