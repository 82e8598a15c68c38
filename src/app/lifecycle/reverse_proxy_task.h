#pragma once

// The watchdogs of the application's loopback ports, started by the set-up callback after the
// main window: the reverse proxy under its supervisor (which starts it and rebinds it), then the
// control API's port watch. When they give up, the application asks for a watchdog restart.

#include <cstdint>

#include "core/workspace/exec/extension_http.h"
#include "proxy/router.h"
#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::app {

// Every start of the proxy serves with `router`. The watchdog restart it may ask for reads the
// clock, which lives for the process (as with the control port's watch).
void start_reverse_proxy(const shell::AppHandle& app, std::uint16_t proxy_port, proxy::RouterOptions router,
                         base::Clock& clock);
// The editor's front on the editor port, relaying to code-server's socket; while another account
// holds the port, the user is told so once per holder (a toast) and the front waits for it. The
// workspace machine's leader is the one the peers' records name; the peers live for the process.
void start_editor_front(const shell::AppHandle& app, std::uint16_t editor_port, const workspace::ExtensionPeers& peers,
                        base::Clock& clock);
void start_control_port_watch(const shell::AppHandle& app, std::uint16_t control_port, base::Clock& clock);

}  // namespace td::app
