#pragma once

// The control API's layout routes: the desktop twins of the "velk-cli tessaren workspace" verbs
// ("/workspace/get", "/workspace/tabs/move", "/workspace/resize", ...) and the passthroughs of the
// tab list, tab creation and the tab finder. No layout state is kept here: every route forwards to
// the layout API the reverse proxy serves and answers with its result, the equivalent command
// line and, when the layout API warned that the VS Code pane was covered, that warning.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace td::layout {

struct LayoutRoutesOptions {
  // Every request to the layout API, passthroughs included.
  std::chrono::milliseconds request_limit{20'000};
};

// What the layout routes are handed: the limits of their requests.
class LayoutRoutes {
 public:
  using Options = LayoutRoutesOptions;
  explicit LayoutRoutes(Options options = {}) : options_(options) {}
  const Options& options() const { return options_; }

 private:
  const Options options_;
};

// "http://<hostname>:<proxy>/api/workspaces/editor/<owner>/<repo>/current" for the signed-in
// project, owner and repository percent-encoded.
std::string layout_base_address();

// One request to the layout API: ok for a 2xx answer; the answer's JSON (null when it is not
// JSON), or {"error": <why>} when no answer came.
struct ForwardResult {
  bool ok = false;
  nlohmann::json value;
};
boost::asio::awaitable<ForwardResult> layout_api_request(std::string method, std::string url,
                                                         std::optional<nlohmann::json> body);

// The verb's answer with "_hints" {"note", "related", "velk_cli", "vscode"?} (an answer that is
// no object passes unchanged), as ok_json's answer.
nlohmann::json layout_api_answer(std::string_view velk_cli, nlohmann::json answer);

// Puts the handlers behind the control API's layout routes; `routes` outlives them.
void install_layout_routes(const LayoutRoutes& routes);

}  // namespace td::layout
