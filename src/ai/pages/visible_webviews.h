#pragma once

// The ids of the editor's chat web views that are on screen right now (iframes whose `src` has
// an `id` of 36 lower-case hex digits and hyphens, with a size and no hidden ancestor), in
// document order. Resume compares the list before and after it opens a conversation. A workbench
// that is not rendered, no answer and no visible web view all give an empty list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"

namespace td::ai {

std::string_view visible_webviews_script();
// Whether a frame's answer is the workbench's: longer than 3 characters and starting "ids:".
bool visible_webviews_accepts(const std::string& answer);
// The ids of an accepted answer (every leading "ids:" dropped, split at commas, empty entries
// dropped); an empty list without one.
std::vector<std::string> read_visible_webview_ids(const std::optional<std::string>& answer);

// The ids the workbench of `frames` (which must outlive the call) shows, as read_visible_webview_ids
// reads them; an empty list when no frame answered acceptably.
boost::asio::awaitable<std::vector<std::string>> visible_webview_ids(const webview::FrameBus& frames,
                                                                     webview::GateContext gate = {},
                                                                     webview::ContextEvalLimits limits = {});

}  // namespace td::ai
