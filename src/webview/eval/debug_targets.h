#pragma once

// The page-debugging endpoint's target list ("/json" on the debugging port) and the pages left
// on the engine's error page. WebKitGTK opens no such endpoint, so in this program the list
// answers "CDP not available: ..." and the reload finds nothing; both work against any endpoint
// that speaks the list.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "webview/eval/frame_eval.h"

namespace td::webview {

// Where a dead debugging port is looked for, and how long the requests may take.
struct DebugTargetLimits {
  std::uint16_t scan_first = 49152;
  std::uint16_t scan_last = 49300;
  std::chrono::milliseconds list{10'000};      // the first list request
  std::chrono::milliseconds version{1'500};    // "/json/version"
  std::chrono::milliseconds ours{1'200};       // "/json" of a scanned port
  std::chrono::milliseconds server{3'000};     // a page's server, when reloading error pages
};

// Only an endpoint of this user can be one of our own web views: true when something listens on
// the port on a loopback or any address and every such listener belongs to this process's user.
bool cdp_listener_is_ours(std::uint16_t port);
// True when some listener on the port (loopback or any address) belongs to another user.
bool cdp_listener_is_foreign(std::uint16_t port);

// True when the port answers "/json/version" with a 2xx status.
bool cdp_answers(std::uint16_t port, const DebugTargetLimits& limits = {});
// True when the port is a live endpoint listened on by this user and its list names the editor
// ("localhost:<code_server>" or "127.0.0.1:<code_server>").
bool cdp_is_ours(std::uint16_t port, std::uint16_t code_server, const DebugTargetLimits& limits = {});
// Looks for this program's endpoint when the held port is dead; the adopted port, or none.
boost::asio::awaitable<std::optional<std::uint16_t>> reconcile_cdp_port(DebugTargetLimits limits = {});
// The target list (any answer that is not an array is an empty list) or "CDP not available: ...".
// Another user's listener on the debugging port is not asked: it counts as a dead port.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> cdp_target_list(base::PortConfig ports,
                                                                                   DebugTargetLimits limits = {});

// The evaluation the reload uses: script in the frame named by a target text.
using TargetEval = std::function<boost::asio::awaitable<std::expected<EvalOutcome, std::string>>(
    base::PortConfig ports, std::string target, std::string script)>;
// That evaluation over the frames of `frames`, which outlives it.
TargetEval target_eval_on(const FrameBus& frames, TargetEvalLimits limits = {});

struct ErrorPageCounts {
  std::uint64_t reloaded = 0;
  std::uint64_t still_down = 0;
};
// Sends every listed page on a "chrome-error://" page whose server answers again back to its
// address; counts those and the ones left. Never fails.
boost::asio::awaitable<ErrorPageCounts> reload_error_pages(TargetEval eval, DebugTargetLimits limits = {});

// What the window layer's routes answer with: the pages are reloaded over `frames`.
struct WindowLayerRoutes {
  const FrameBus frames;
};
// Installs the handler of POST /panes/reload-errors and POST /test/screenshot-td-window, answered
// with `routes`, which outlives them.
void install_window_layer_routes(const WindowLayerRoutes& routes);

}  // namespace td::webview
