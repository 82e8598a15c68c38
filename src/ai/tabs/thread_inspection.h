#pragma once

// Proving that the AI-thread census matches what the editor shows: POST /ai-threads/inspect rings
// one thread's compose box, send button or tab in the live page and logs it to the developer
// tools' console; POST /ai-threads/walk brings every editor tab forward in turn and lists the AI
// tabs the census has no thread for; GET /ai-threads/walk-report gives the last walk's report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "base/slot.h"

namespace td::ai {

// The pauses of the two routes (tests shorten them).
struct InspectionTiming {
  std::chrono::milliseconds walk_dwell{1000};       // each walked tab stays in front this long
  std::chrono::milliseconds focus_settle{1500};     // after inspect brought a tab forward
  std::chrono::milliseconds devtools_settle{1200};  // after the developer tools were opened
};
base::Slot<InspectionTiming>& inspection_timing();

// How inspect opens the developer tools of the main web view ("td"): false when there is none. A
// test counts the openings here.
struct MainDevtools {
  std::function<boost::asio::awaitable<bool>()> open;
};
base::Slot<MainDevtools>& main_devtools();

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

// The last finished walk's report; none before the first walk of this process.
std::optional<nlohmann::json> ai_threads_walk_report();
void set_ai_threads_walk_report(nlohmann::json report);
void reset_thread_inspection_for_tests();

// The walk itself: the report, or {ok: false, error: "workbench not rendered"} (nothing stored).
boost::asio::awaitable<nlohmann::json> ai_threads_walk(CensusContext context);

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

// The inspect route's whole work over a request body.
boost::asio::awaitable<nlohmann::json> ai_threads_inspect(nlohmann::json body, CensusContext context);

// Puts the handlers behind POST /ai-threads/inspect, POST /ai-threads/walk and
// GET /ai-threads/walk-report.
void install_thread_inspection_routes();

}  // namespace td::ai
