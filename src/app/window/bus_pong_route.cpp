/*
 * Registers the handler for the page's pong request, which stamps the current system time for the
 * watchdog and answers {"ok": true} without reading the request.
 */
#include "app/window/bus_pong_route.h"

#include "app/window/ui_bus_watchdog.h"
#include "base/log.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::app {
namespace {

boost::asio::awaitable<control::DispatchResult> post_bus_pong(control::RouteCall&) {
  tbw::ui_bus_pong_mark(base::system_clock());
  co_return control::ok_json({{"ok", true}});
}

}  // namespace

void install_bus_pong_route() {
  control::install_route_handlers({{control::keys::kPostUiBusPong, &post_bus_pong}});
}

}  // namespace td::app
