#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webview/eval/cdp_gate.h"

// One page script in one chat web view, reached over the page-debugging protocol at the page
// address and context the last context collection recorded for it. Only a non-empty string
// answer counts; on Linux every recorded address is the frame bus's tag, so this gives nothing
// at once and callers take their collection fallback.

namespace td::ai {

boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview(webview::GateContext gate,
                                                                             std::string webview_id,
                                                                             std::string script);
boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview_unlocked(std::string webview_id,
                                                                                      std::string script);

}  // namespace td::ai
