#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/frame_eval.h"


// The control API's page evaluation routes: /eval, /eval-in, /cdp-eval, /iframe-eval, /targets
// and /query.

namespace td::webview {

// What the evaluation routes run their scripts over: entry/ makes the program's with its frame
// bus; a test makes its own over its frames.
struct EvalRoutes {
  const FrameBus frames;
};

// Puts the handlers behind the catalogued routes of the control dispatcher; they serve through
// `routes`, which outlives every request.
void install_eval_routes(EvalRoutes& routes);

// The script of /query: the elements the selector finds, stored in window.__tdQueryResult.
std::string query_script(const std::string& selector);

}  // namespace td::webview
