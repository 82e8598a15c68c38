#pragma once

// Keeping the editor's front tabs: a delivery asked for with `focus` false reads the editor's tab
// list before and after it and brings back to the front the tabs that were there before, the
// group that held the keyboard focus last. Its report joins the delivery's answer as
// "focus_restored".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// How long the editor settles after the delivery before the tab list is read again.
inline constexpr std::chrono::milliseconds kRestoreSettle{150};

// One editor tab as the editor extension's /tabs answer lists it.
struct TabRow {
  std::int64_t group_index = 0;
  std::int64_t tab_index = 0;
  std::string key;
  bool active = false;        // the group's front tab
  bool active_group = false;  // its group holds the keyboard focus
  bool operator==(const TabRow&) const = default;
};

// The rows of a /tabs answer, in its order; elements without integer indices are dropped.
std::vector<TabRow> rows_from(const nlohmann::json& answer);
// The editor's tab list as `extension` reads it; none when it did not answer or holds no row.
boost::asio::awaitable<std::optional<std::vector<TabRow>>> editor_tab_rows(ExtensionClient extension);
// The tab ids ("g0t2") to bring forward, in order, so the front tabs of `before` are in front again.
std::vector<std::string> restore_plan(const std::vector<TabRow>& before, const std::vector<TabRow>& after);

// Runs the delivery; with `keep` (the request's `focus` is exactly false) between two readings
// of the tab list (editor_tab_rows through `extension`), restoring the front tabs through
// ai_threads_focus over `frames` (noting each in `actions`) and adding "focus_restored" to an object
// answer. The second reading waits kRestoreSettle on `clock` for the editor to settle. The three
// must outlive the run. The
// focus runs under the run's `gate`, so a run that holds the page-access gate keeps its one permit.
boost::asio::awaitable<nlohmann::json> keep_front(bool keep, std::function<boost::asio::awaitable<nlohmann::json>()> delivery,
                                                  base::Clock& clock, TabActions& actions, const webview::FrameBus& frames,
                                                  ExtensionClient extension, webview::GateContext gate);

}  // namespace td::ai
