#include "workspace/ports/port_names.h"

#include <fmt/format.h>

namespace td::workspace {
namespace {

struct WorkspacePort {
  std::string_view service;
  std::uint16_t port;  // 0: the port set's code-server port
  std::string_view description;
};

constexpr WorkspacePort kWorkspacePorts[] = {
    {"Code Editor (code-server)", 0,
     "VS Code server inside the workspace machine (bound 127.0.0.1, localhost only). The editor pane + every "
     "container service tunnel through /proxy/{port}/ on it. This is PortConfig's code_server."},
    {"Relay: WebSocket", 8765,
     "velk-bridge relay control channel: the bridge Tessaren and Velk Bridge use for commands."},
    {"Relay: HTTP", 8766, "velk-bridge relay HTTP side: file transfer (pull_file / send_files)."},
    {"Snapreel", 8820,
     "Screenshot-log viewer: a common dev tool. View it at /proxy/8820/ to watch captured screenshots from your "
     "phone or browser."},
    {"velk-vscode API", 8821,
     "The velk-vscode editor-control API inside code-server, every Claude panel / VS Code command (open, "
     "new-conversation, highlight) routes through it."},
    {"DNS resolver", 53, "The workspace machine's local DNS stub (systemd-resolved), internal, not a Velk service."},
    {"KiCad bridge", 8771, "On-demand KiCad automation bridge (started when needed)."},
    {"Fusion bridge", 8773, "On-demand Fusion 360 automation bridge."},
    {"Puppeteer bridge", 8851, "On-demand headless-browser automation bridge."},
};

constexpr std::string_view kWidgetPrefix = "tessaren-widget-";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::vector<HostPortRow> host_port_table(const base::PortConfig& ports, std::uint16_t discovery_bound) {
  return {
      {"Control API", ports.control, true, true,
       "Tessaren's local control server: the Ports dialog, floaty toolbar, setup cascade, and Velk Bridge health "
       "checks all call it. DYNAMIC: prefers 47084, but if that's taken (another process) it moves to a free "
       "ephemeral port. The live value is in ports.json and answered by Discovery below."},
      {"Workspace Proxy", ports.proxy, true, true,
       "Tessaren's reverse proxy: routes velk-cli / Ferrin API calls and the Tessaren SSE bridge out to Velk. "
       "DYNAMIC: prefers 47083, else a free ephemeral."},
      {"DevTools port (not used on Linux)", ports.cdp, true, true,
       "Reserved for a Chrome DevTools Protocol port. WebKitGTK, the engine Tessaren uses on Linux, has none: "
       "/eval-in and panel screenshots go through Tessaren's frame bus, and the inspector opens with Ctrl+Shift+I, "
       "so nothing listens here and the row reads down."},
      {"Discovery", discovery_bound == 0 ? std::uint16_t{47080} : discovery_bound, false, true,
       "THE way an external app finds the dynamic ports above. A tiny responder on a KNOWN, fixed candidate list: "
       "tried in order 47080, 48080, 49180, 50280, first bindable wins. GET http://127.0.0.1:<candidate>/ returns "
       "JSON with the LIVE control_url (host + current control port); from there GET <control_url>/ports/all for "
       "this whole map. Inside the workspace the same URL is written to ~/.velk/tessaren-control-url. This row's "
       "own port is semi-dynamic (walks the candidate list), but the LIST is fixed so probing always finds it."},
      {"Tessaren direct API", 8770, false, false,
       "Tessaren's own CLI auto-discovery API, the `velk-bridge td_*` verbs reach Tessaren here. FIXED."},
      {"Velk Bridge liveness beacon", 9001, false, false,
       "Tessaren holds this socket open so Velk Bridge's embedded monitor sees Tessaren as alive; if it drops, "
       "Velk Bridge reverts to standalone ~60s later. FIXED."},
  };
}

std::optional<PortName> workspace_port_name(std::uint16_t port, std::uint16_t code_server) {
  for (const WorkspacePort& row : kWorkspacePorts) {
    if ((row.port == 0 ? code_server : row.port) == port) {
      return PortName{std::string(row.service), std::string(row.description)};
    }
  }
  return std::nullopt;
}

PortView linux_backend_port_view(OwnerKind kind, std::uint32_t owner_pid, std::uint32_t own_pid, std::uint16_t port,
                                 const std::set<std::uint16_t>& known_host_ports) {
  if (kind != OwnerKind::outside_workspace) return PortView::show;
  if (owner_pid == own_pid || known_host_ports.contains(port)) return PortView::hide;
  return PortView::show_outside_note;
}

std::optional<std::string> port_name_from(std::uint16_t port, std::string_view command_line) {
  if (port >= 24680 && port <= 24689) return std::string("Velk Bridge direct API");
  std::size_t at = command_line.find(kWidgetPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = command_line.substr(at + kWidgetPrefix.size());
  std::size_t n = 0;
  while (n < rest.size() && is_name_char(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  return fmt::format("Widget: {}", rest.substr(0, n));
}

std::optional<std::string> linux_extra_port_name(std::uint16_t port, std::optional<std::uint32_t> owner_pid,
                                                 const std::filesystem::path& proc) {
  return port_name_from(port, owner_pid ? process_command_line(*owner_pid, proc) : std::string());
}

std::optional<nlohmann::json> workspace_port_row(std::uint16_t port, const BackendContext& context) {
  PortName name = workspace_port_name(port, context.code_server)
                      .value_or(PortName{std::string(kUnknownService), std::string(kUnknownDescription)});

  std::optional<ListenerOwner> owner;
  if (context.owners) {
    if (auto found = context.owners->find(port); found != context.owners->end()) owner = found->second;
  }
  const OwnerKind kind = !owner                   ? OwnerKind::unknown
                         : owner->inside_workspace ? OwnerKind::inside_workspace
                                                   : OwnerKind::outside_workspace;
  const PortView view =
      linux_backend_port_view(kind, owner ? owner->pid : 0, context.own_pid, port, context.known_host_ports);
  if (view == PortView::hide) return std::nullopt;
  if (view == PortView::show_outside_note) {
    name.description = kOutsideDescription;
    if (name.service == kUnknownService) name.service = kOutsideOwnerNote;
  }

  if (auto extra = linux_extra_port_name(port, owner ? std::optional(owner->pid) : std::nullopt, context.proc)) {
    if (name.service == kUnknownService || name.service.starts_with("Program on this computer")) name.service = *extra;
  }
  if (name.service.starts_with("Widget: ")) name.description = kWidgetDescription;

  nlohmann::json row = {
      {"port", port},
      {"service", name.service},
      {"description", name.description},
      {"status", "listening"},
      {"proxied_url", fmt::format("http://localhost:{}/proxy/{}/", context.code_server, port)},
  };
  if (context.mirrored && port != 53) row["direct_url"] = fmt::format("http://localhost:{}", port);
  return row;
}

}  // namespace td::workspace
