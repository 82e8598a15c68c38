#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webview/eval/cdp_gate.h"

// One page script in one chat web view, over the frame bus and in that web view's frame alone:
// the frame its id last answered from in a context collection. Only a non-empty text answer
// counts; nothing when no collection has seen the web view yet, or when its frame went away since
// (a reload gives the frame a new context), so a caller that may go on walks every frame itself.

namespace td::ai {

// Whether a collection has recorded the frame of this chat web view.
bool ai_threads_webview_frame_known(const std::string& webview_id);

boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview(webview::GateContext gate,
                                                                             std::string webview_id,
                                                                             std::string script);

}  // namespace td::ai
