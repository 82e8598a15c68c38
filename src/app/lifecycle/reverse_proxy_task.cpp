#include "app/lifecycle/reverse_proxy_task.h"

#include "app/lifecycle/exit_handling.h"
#include "base/tasks.h"
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/ui_command_bus.h"
#include "proxy/server/editor_front.h"
#include "proxy/server/proxy_server.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/machine_leader.h"
#include "workspace/code_server/code_server_service.h"
#include "proxy/server/watchdogs.h"

namespace td::app {

void start_reverse_proxy(const shell::AppHandle& app, std::uint16_t proxy_port, proxy::RouterOptions router,
                         base::Clock& clock) {
  base::spawn_task("proxy-supervisor",
             proxy::supervise_proxy_server(
                 proxy_port, proxy_port,
                 [router = std::move(router)](std::uint16_t port) {
                   base::spawn_task("reverse-proxy",
                                    proxy::start_proxy_server(port, {}, proxy::proxy_connection_threads(), router));
                 },
                 [app, &clock] { watchdog_restart(app, "reverse proxy would not rebind", clock); }));
}

void start_editor_front(const shell::AppHandle& app, std::uint16_t editor_port, const workspace::ExtensionPeers& peers,
                        base::Clock& clock) {
  struct Told {
    std::mutex mutex;
    std::set<std::string> errors;
  };
  auto told = std::make_shared<Told>();
  proxy::EditorFrontOptions options{.port = editor_port,
                                    .code_server_socket = workspace::code_server_socket_on_host(),
                                    .workspace_leader = [&peers] { return workspace::machine_leader(peers.records()); },
                                    .clock = &clock};
  options.on_held = [app, told, editor_port](const std::string& error, bool foreign) {
    if (!foreign) return;  // our own earlier listener, or the workspace's code-server moving to its socket
    {
      // Once for each holder and each load of the main page: the first refusal comes before the
      // page listens for toasts, and a page that loads later (or again) would never hear of it.
      std::lock_guard lock(told->mutex);
      if (!told->errors.insert(error + '\n' + control::ui_frontend_boot_id()).second) return;
    }
    app->emit("td-toast", nlohmann::json{{"type", "error"},
                                                {"message", fmt::format("Another account of this computer holds the "
                                                                        "editor's port {}: the editor stays closed "
                                                                        "until it is free",
                                                                        editor_port)},
                                                {"duration", 0},
                                                {"groupId", "editor-port-held"},
                                                {"detail", error}});
  };
  base::spawn_task("editor-front", proxy::run_editor_front(std::move(options)));
}

void start_control_port_watch(const shell::AppHandle& app, std::uint16_t control_port, base::Clock& clock) {
  base::spawn_task("control-port-watch", proxy::watch_port("control API", control_port, 3, [app, &clock] {
               watchdog_restart(app, "control API stopped answering", clock);
             }));
}

}  // namespace td::app
