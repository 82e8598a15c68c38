#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"

// The control API's page evaluation routes: /eval, /eval-in, /cdp-eval, /iframe-eval, /targets
// and /query.

namespace td::webview {

// Puts the handlers behind the catalogued routes of the control dispatcher.
void install_eval_routes();

// The evaluation of /iframe-eval over the page-debugging protocol: value, context id, raw result
// and the context list, or an error text. This build has no client of that protocol, so it
// reports what the debugging port said.
struct IframeEvalResult {
  nlohmann::json value;
  nlohmann::json context_id;
  nlohmann::json raw;
  nlohmann::json contexts;
};
std::expected<IframeEvalResult, std::string> iframe_eval(base::PortConfig ports, std::string js,
                                                         std::size_t context_index);

// The script of /query: the elements the selector finds, stored in window.__tdQueryResult.
std::string query_script(const std::string& selector);

}  // namespace td::webview
