#pragma once

// Bringing one AI thread's tab to the front of its editor group, as a user's click would: the
// editor extension reveals it by its tab id when it can, else a page script clicks it in the
// workbench after checking that the tab at that position still carries the label the caller saw.
// Answers that mean the layout moved contain "re-census".

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/cdp_gate.h"

namespace td::ai {

// Never fails with an error value: every outcome is an object with `ok`.
boost::asio::awaitable<nlohmann::json> ai_threads_focus(std::optional<std::string> tid, std::string label,
                                                        webview::GateContext gate = {});

}  // namespace td::ai
