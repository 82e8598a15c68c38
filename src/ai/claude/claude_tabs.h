#pragma once

// The editor's open tabs as the workbench tab bar shows them (position, label, active, unsaved
// changes), and the filter that keeps the tab-bar entries naming a Claude tab of the editor
// extension's own tab list.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/refusal.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The tab-bar page script: {"ok":true,"count":n,"tabs":[{index,label,active,dirty}...]}, or
// {"ok":false,"tabs":[],"reason":"workbench-not-rendered"} in a frame without a tab bar.
std::string_view claude_tab_bar_script();

inline constexpr std::string_view kNoTabBar = "no editor tab bar found in any VS Code context";

// The tab bar of the first editor frame that has one, found under the page-access gate. No such
// frame refuses with kNoTabBar, an answer that is not JSON without a text; both refusals answer an
// empty "tabs".
// The frames are those of `frames`, which must outlive the call.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_list_tabs(const webview::FrameBus& frames,
                                                                                webview::GateContext gate = {},
                                                                                webview::ContextEvalLimits limits = {});

// The rows whose label, trimmed, is the trimmed label of a tab of kind "claude" in the extension's
// list (exactly, case-sensitively). Without a list, or with no tabs in it, every row stays.
std::vector<nlohmann::json> keep_claude_rows(std::vector<nlohmann::json> rows,
                                             const std::optional<nlohmann::json>& tab_list);

}  // namespace td::ai
