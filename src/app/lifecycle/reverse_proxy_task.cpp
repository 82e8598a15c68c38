#include "app/lifecycle/reverse_proxy_task.h"

#include "app/lifecycle/exit_handling.h"
#include "base/tasks.h"
#include "proxy/server/proxy_server.h"
#include "proxy/server/watchdogs.h"

namespace td::app {

void start_reverse_proxy(const shell::AppHandle& app, std::uint16_t proxy_port, proxy::RouterOptions router) {
  base::spawn_task("proxy-supervisor",
             proxy::supervise_proxy_server(
                 proxy_port, proxy_port,
                 [router = std::move(router)](std::uint16_t port) {
                   base::spawn_task("reverse-proxy",
                                    proxy::start_proxy_server(port, {}, proxy::proxy_connection_threads(), router));
                 },
                 [app] { watchdog_restart(app, "reverse proxy would not rebind"); }));
}

void start_control_port_watch(const shell::AppHandle& app, std::uint16_t control_port) {
  base::spawn_task("control-port-watch", proxy::watch_port("control API", control_port, 3, [app] {
               watchdog_restart(app, "control API stopped answering");
             }));
}

}  // namespace td::app
