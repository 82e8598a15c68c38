#pragma once

// Proving that the AI-thread census matches what the editor shows: POST /ai-threads/inspect rings
// one thread's compose box, send button or tab in the live page and logs it to the developer
// tools' console; POST /ai-threads/walk brings every editor tab forward in turn and lists the AI
// tabs the census has no thread for; GET /ai-threads/walk-report gives the last walk's report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/refusal.h"
#include "core/ai/thread_cache.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The walk's tab-list script: {ok: true, groups: [[{label, ai}, ...], ...]} from the workbench.
std::string walk_tabs_script();

// One tab of the walk, in walk order.
struct WalkTab {
  std::string tid;
  std::string label;
  bool ai = false;
};
// The tabs of the tab-list answer: a group that is not an array is skipped but still counted.
std::vector<WalkTab> walk_tabs_of(const nlohmann::json& answer);
// The `tid` texts of every thread of every group of a census.
std::set<std::string> census_thread_keys(const nlohmann::json& census);

// What inspect highlights: the member of the thread's DOM identity and where the page finds it.
struct InspectTarget {
  std::string what;        // "composer", "submit", "tab" or any text (read as "composer")
  std::string selector;    // as recorded, a ":nth-match-" suffix included
  std::string webview_id;  // the chat web view's id; empty for a tab in the workbench
  std::uint64_t tab_group = 0;
  std::uint64_t tab_index = 0;
};
// The highlight script run at once in a page: in the workbench for a tab, else only in the frame
// whose address holds the web view id. It answers the JSON text of {td_inspect: true, ok, ...},
// or "" in any other frame. Every value enters the script as a JSON literal.
std::string inspect_highlight_script(const InspectTarget& target);
// The selector as the page uses it: cut before the first ":nth-match-".
std::string page_selector(const std::string& recorded);

// Opens the developer tools of the main web view ("td"): false when there is none.
boost::asio::awaitable<bool> open_main_devtools();

// The two routes' work and the last walk's report. The program makes one; a test makes its own
// with stand-ins for the developer tools and the census, and a test clock.
class ThreadInspection {
 public:
  struct Options {
    std::chrono::milliseconds walk_dwell{1000};       // each walked tab stays in front this long
    std::chrono::milliseconds focus_settle{1500};     // after inspect brought a tab forward
    std::chrono::milliseconds devtools_settle{1200};  // after the developer tools were opened
  };
  struct Boundaries {
    std::function<boost::asio::awaitable<bool>()> open_devtools;  // open_main_devtools in the program
    base::Clock& clock;
    // The thread cache whose recent census names a tab's chat web view first: entry hands the
    // program's one, a test its own.
    ThreadCacheStores& cache;
    webview::FrameBus frames;   // the editor's frames the walk clicks in and the highlight runs in
    ExtensionClient extension;  // the extension that reveals a tab before any click
    CensusRun census;  // entry hands the program's census, a test its own
    // Where the highlight finds a chat web view's own frame: entry hands the store the program's
    // census records into, a test one of its own.
    const CtxRoutes& ctx_routes;
    // The sids replaced by others, which a session id's lookup falls back on: entry hands the
    // delivery's map, a test its own.
    base::Guarded<SidAliasMap>& aliases;
    // Where the tabs it brings to the front are noted for the tab keeper: entry hands the program's
    // one, a test may hand its own.
    std::shared_ptr<TabActions> tab_actions = std::make_shared<TabActions>();
  };
  explicit ThreadInspection(Boundaries boundaries);
  ThreadInspection(Boundaries boundaries, Options options);
  ThreadInspection(const ThreadInspection&) = delete;
  ThreadInspection& operator=(const ThreadInspection&) = delete;

  // The last finished walk's report; none before the first walk.
  std::optional<nlohmann::json> walk_report() const;
  // The walk itself: the report, or the refusal "workbench not rendered" (nothing stored).
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> walk(CensusContext context);
  // The inspect route's whole work over a request body: the highlight's report, or why nothing
  // was highlighted.
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> inspect(nlohmann::json body, CensusContext context);

 private:
  Boundaries boundaries_;
  Options options_;
  mutable std::mutex report_mutex_;
  std::optional<nlohmann::json> report_;
};

// Puts the handlers behind POST /ai-threads/inspect, POST /ai-threads/walk and
// GET /ai-threads/walk-report; they serve through `inspection`, which outlives every request.
void install_thread_inspection_routes(ThreadInspection& inspection);

}  // namespace td::ai
