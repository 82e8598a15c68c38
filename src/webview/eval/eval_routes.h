#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>


// The control API's page evaluation routes: /eval, /eval-in, /cdp-eval, /iframe-eval, /targets
// and /query.

namespace td::webview {

// Puts the handlers behind the catalogued routes of the control dispatcher.
void install_eval_routes();

// The script of /query: the elements the selector finds, stored in window.__tdQueryResult.
std::string query_script(const std::string& selector);

}  // namespace td::webview
