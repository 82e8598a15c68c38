#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "proxy/server/proxy_server.h"

// The editor's front: the program itself listens on the editor port, on both loopback families,
// and relays to code-server, which listens only on a Unix socket in a folder that only this
// account and the workspace may open. code-server answers whoever reaches it (it runs without a
// password: the main window shows it signed in), and the workspace machine shares this computer's
// network, so without the front any local account could take the editor, its terminals and its
// port proxy; and whoever listened on the editor port before it would be framed and trusted as the
// editor.
//
// A connection is admitted only when the kernel says its socket is the desktop user's, root's or
// the workspace machine's, before a byte is read; anyone else gets a 403 (one log line per holder).
// A request whose Host is not a local name gets nothing of the editor. "/proxy/<port>/" and
// "/absproxy/<port>/", the editor's port proxy, relay a port only when its listener is this user's
// or the workspace's (the reverse proxy's port relay, with its owner check); everything else,
// WebSockets included, goes to code-server's socket over the proxy's relay.

namespace td::proxy {

struct EditorFrontOptions {
  std::uint16_t port = 0;                    // the editor port (0: one the system picks, tests)
  std::filesystem::path code_server_socket;  // where code-server listens, as this computer sees it
  // The workspace machine's leader: the machine's processes may use the editor and serve its
  // socket. Empty: the process-wide one (net::workspace_leader).
  std::function<std::optional<pid_t>()> workspace_leader;
  // How long the front waits before it tries a port that was held again.
  std::chrono::milliseconds retry_pause{2000};
  // Once the front takes connections: the port it holds (tests, and the program's own record).
  std::function<void(std::uint16_t)> on_listening;
  // Each time the port cannot be taken: the bind's error naming who holds it.
  std::function<void(const std::string& error, bool foreign)> on_held;
  // What the front's time reads go by: the program hands in its own.
  base::Clock* clock = &base::system_clock();
};

// Binds the editor port by both families (trying again while it is held) and serves until the
// task is cancelled or its run time stops. The log says who holds a port it cannot take
// ("[editor] Port 7380 is held by uid 65534 (nobody), pid 12 (python3): ...") once per holder.
boost::asio::awaitable<void> run_editor_front(EditorFrontOptions options,
                                              ConnectionThreads threads = proxy_connection_threads());

// The server one front connection runs under once admitted: the proxy's limits and keep-alive,
// the front's own Host rule and router, its kept connections ageing on `clock`.
std::shared_ptr<const net::Server> editor_front_server(std::filesystem::path code_server_socket,
                                                       std::function<std::optional<pid_t>()> workspace_leader,
                                                       const base::Clock& clock);

}  // namespace td::proxy
