#pragma once

// The names and descriptions of the port map: the fixed table of the host ports this application
// binds, the fixed table of the workspace's well-known ports, and how a listening port found in
// the shared socket tables is shown (or hidden) by who owns it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "workspace/ports/listening_sockets.h"

namespace td::workspace {

struct HostPortRow {
  std::string_view service;
  std::uint16_t port = 0;
  bool editable = false;
  bool dynamic = false;
  std::string_view description;
};
// The six host rows in order: control, proxy and debugging port from the port set, the
// discovery responder's port (47080 until it has bound), the direct API and the bridge beacon.
std::vector<HostPortRow> host_port_table(const base::PortConfig& ports, std::uint16_t discovery_bound);

inline constexpr std::string_view kOtherTessarenService = "Other Tessaren port";
inline constexpr std::string_view kOtherTessarenDescription =
    "A listening port owned by Tessaren's process that isn't one of the named services above, surfaced dynamically.";
inline constexpr std::string_view kUnknownService = "Unknown service";
inline constexpr std::string_view kUnknownDescription =
    "A service listening inside the workspace machine that Tessaren doesn't have a name for yet, found from "
    "/proc/net/tcp.";
inline constexpr std::string_view kOutsideOwnerNote = "Program on this computer, outside the workspace";
inline constexpr std::string_view kOutsideDescription =
    "Listening on this computer's shared localhost, but owned by a program outside the workspace machine (the "
    "workspace shares the computer's network).";
inline constexpr std::string_view kWidgetDescription =
    "A Tessaren widget's server (the small live panels in the title bar), running inside the workspace.";

struct PortName {
  std::string service;
  std::string description;
  bool operator==(const PortName&) const = default;
};
// The workspace table's row for the port (code-server's port is the port set's), first match.
std::optional<PortName> workspace_port_name(std::uint16_t port, std::uint16_t code_server);

enum class OwnerKind { outside_workspace, inside_workspace, unknown };
enum class PortView { hide, show, show_outside_note };
// A port owned outside the workspace is this process's own (hidden), one of our known host
// ports (hidden), or another program's (shown with the outside note). Other owners: shown.
PortView linux_backend_port_view(OwnerKind kind, std::uint32_t owner_pid, std::uint32_t own_pid, std::uint16_t port,
                                 const std::set<std::uint16_t>& known_host_ports);

// A name from the port and a command line: the bridge's direct API ports 24680 to 24689, else
// "Widget: <name>" after the first "tessaren-widget-" (ASCII letters, digits and "-").
std::optional<std::string> port_name_from(std::uint16_t port, std::string_view command_line);
// port_name_from with the owner's command line (empty when the owner is unknown).
std::optional<std::string> linux_extra_port_name(std::uint16_t port, std::optional<std::uint32_t> owner_pid,
                                                 const std::filesystem::path& proc = "/proc");

struct BackendContext {
  const ListenerOwners* owners = nullptr;
  std::uint32_t own_pid = 0;
  std::set<std::uint16_t> known_host_ports;
  std::uint16_t code_server = 0;
  bool mirrored = false;
  std::filesystem::path proc = "/proc";
};
// The workspace row of a listening port, or none when it is hidden.
std::optional<nlohmann::json> workspace_port_row(std::uint16_t port, const BackendContext& context);

}  // namespace td::workspace
