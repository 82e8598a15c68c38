#pragma once

#include "core/workspace/exec/code_server_probe.h"

// The live port map behind GET /ports/all: the host ports this application binds (`frontend`),
// every port listening inside the workspace machine with its name and the URLs that reach it
// (`backend`), whether the workspace's ports are reachable directly on the host's loopback
// (`mirrored`) and the explanations the Ports window shows (`_explain`). Built afresh on every
// call; it never fails, a source that fails only leaves its part empty.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_map.h"
#include "workspace/ports/listening_sockets.h"

namespace td::workspace {

// Whether 127.0.0.1:<port> accepts a connection within 180 ms (closed at once).
bool port_listening(std::uint16_t port);

// The shell command that prints, in hexadecimal, the local port of every listening socket of the
// machine's socket tables.
extern const std::string_view kDistroListenersCommand;
// Its output: each line trimmed, read as a hexadecimal 16-bit number (optional leading "+");
// other lines skipped.
std::vector<std::uint16_t> parse_distro_ports(std::string_view output);

struct PortMapSources {
  // Runs a command in the workspace as the work user: its output or an error.
  std::function<std::expected<std::string, std::string>(const std::string&)> workspace_exec;
  ListenerSources listeners = default_listener_sources();
  std::function<bool(std::uint16_t)> listening = port_listening;
  // Whether code-server itself answers: the editor port is the front's, open whether it runs or not.
  std::function<bool()> editor_up = [] { return code_server_socket_accepts(std::chrono::milliseconds(300)); };
  std::uint16_t discovery_bound = 0;
};
// The installed sources: the workspace's exec, /proc, the root helper and the discovery
// responder's port.
PortMapSources default_port_map_sources();

// The listening ports inside the workspace, or the command's error.
std::expected<std::vector<std::uint16_t>, std::string> distro_listening_ports(const PortMapSources& sources);

// The map, blocking (probes, the workspace command, the /proc scan and maybe the root helper).
nlohmann::json port_map_detail(const PortMapSources& sources);
// The same on the blocking pool, as the live port map is read; it is never refused.
boost::asio::awaitable<base::PortMapRead> ports_all_detail();

}  // namespace td::workspace
