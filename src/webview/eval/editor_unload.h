#pragma once

// Unloading the editor's page so that the editor saves, before the desktop session ends or the
// program exits for an update. Both go through this one script (scripts/editor_unload.js).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/frame_eval.h"

namespace td::webview {

// Evaluates the unload script in the editor's page, found by "localhost:<code-server port>"
// followed by `after_port` in its frame's address: the page answers its address, then leaves for
// about:blank 50 ms later, and the unload makes the editor save its open editors and AI tabs. The
// answer, or why there was none (no such page, no answer). The page is found among the frames of
// `frames`, which the evaluation keeps while it runs.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> unload_editor_page(FrameBus frames,
                                                                                     std::string after_port);

}  // namespace td::webview
