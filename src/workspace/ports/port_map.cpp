#include "workspace/ports/port_map.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "base/port_config.h"
#include "base/port_map.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "control/discovery_responder.h"
#include "net/port_probe.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/ports/port_names.h"

namespace td::workspace {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kProbe{180};

constexpr std::string_view kExplainFrontend =
    "Ports Tessaren binds directly on the Linux host. The ones tagged DYNAMIC (Control/Proxy/CDP) prefer a fixed "
    "default but, on an AddrInUse, fall back to an OS-assigned ephemeral port and persist the result to ports.json: "
    "so nothing external may hardcode them. See 'How to find the live port' below.";
constexpr std::string_view kExplainBackend =
    "Ports bound INSIDE the systemd-nspawn 'Velk-Workspace' machine where the real workspace runs (code-server, the "
    "relay, snapreel, on-demand bridges). This list is read live from the workspace machine on every refresh, so "
    "any new service appears automatically. The workspace machine shares this Linux host's network, so each of "
    "these is reachable DIRECTLY at http://localhost:<port>: that's the primary path. The /proxy/<port>/ URL "
    "through code-server is a fallback.";
constexpr std::string_view kExplainDiscovery[] = {
    "HOW AN EXTERNAL APP FINDS THE LIVE DYNAMIC PORTS (never hardcode them):",
    "1) ports.json: ~/.config/tessaren-desktop/ports.json on the host holds the current control/proxy/cdp/"
    "code_server values; it's rewritten every launch. Read it and you have everything.",
    "2) Discovery probe: GET http://127.0.0.1:<c>/ for c in [47080, 48080, 49180, 50280] (first that answers); the "
    "JSON reply carries the live control_url. This needs no file access and works from any process.",
    "3) From inside the workspace, ~/.velk/tessaren-control-url is the same control_url, written on launch.",
    "4) From ANYWHERE (even another machine / the cloud), your Velk account's key-value store: Tessaren publishes "
    "its live ports to the cloud KV as tessaren.runtime.<hostname> (control, proxy, cdp, code_server, host, "
    "version) on every launch and re-resolve. View them in the profile menu's key-values dialog; an AI reads them "
    "via the Ferrin /user API. This is the only rung that needs no access to this machine at all.",
    "Once you have the control_url: GET <control_url>/ports/all returns this entire map (this dialog is just that "
    "endpoint rendered).",
};
constexpr std::string_view kExplainMirrored =
    "The workspace machine shares this Linux host's loopback, so every port below is reachable directly at "
    "localhost:<same port>: no forwarding, no proxy. Use the direct URL; the /proxy/ URL is just a fallback.";
constexpr std::string_view kExplainNotMirrored =
    "The workspace machine's code-server port isn't answering on the host loopback. Backend ports are only "
    "reachable via the /proxy/{port}/ path on code-server, not directly on localhost.";

std::string discovery_text() {
  std::string text;
  for (std::string_view line : kExplainDiscovery) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

const std::string_view kDistroListenersCommand =
    "sed -nE 's/^[[:space:]]*[0-9]+:[[:space:]]+[0-9A-Fa-f]+:([0-9A-Fa-f]+)[[:space:]]+[0-9A-Fa-f]+:[0-9A-Fa-f]+"
    "[[:space:]]+0A[[:space:]].*/\\1/p' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u";

bool port_listening(std::uint16_t port) { return net::loopback_connects(port, kProbe); }

std::vector<std::uint16_t> parse_distro_ports(std::string_view output) {
  std::vector<std::uint16_t> ports;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = base::trim(output.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('+')) line.remove_prefix(1);
    std::uint16_t port = 0;
    if (line.empty() || line.starts_with('+') || line.starts_with('-')) continue;
    auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), port, 16);
    if (ec == std::errc() && at == line.data() + line.size()) ports.push_back(port);
  }
  return ports;
}

PortMapSources default_port_map_sources() {
  PortMapSources sources;
  sources.workspace_exec = [](const std::string& command) { return wsl_exec_velk(command); };
  sources.discovery_bound = control::discovery_bound();
  return sources;
}

std::expected<std::vector<std::uint16_t>, std::string> distro_listening_ports(const PortMapSources& sources) {
  auto output = sources.workspace_exec(std::string(kDistroListenersCommand));
  if (!output) return std::unexpected(output.error());
  return parse_distro_ports(*output);
}

json port_map_detail(const PortMapSources& sources) {
  const base::PortConfig ports = base::get_runtime_ports();

  std::set<std::uint16_t> known;
  json frontend = json::array();
  for (const HostPortRow& row : host_port_table(ports, sources.discovery_bound)) {
    known.insert(row.port);
    frontend.push_back({{"port", row.port},
                        {"service", row.service},
                        {"description", row.description},
                        {"editable", row.editable},
                        {"dynamic", row.dynamic},
                        {"status", sources.listening(row.port) ? "listening" : "down"}});
  }
  for (std::uint16_t port : host_extra_ports(known, sources.listeners.proc)) {
    frontend.push_back({{"port", port},
                        {"service", kOtherTessarenService},
                        {"description", kOtherTessarenDescription},
                        {"editable", false},
                        {"dynamic", true},
                        {"status", "listening"}});
  }

  std::vector<std::uint16_t> workspace_ports = distro_listening_ports(sources).value_or(std::vector<std::uint16_t>{});
  std::sort(workspace_ports.begin(), workspace_ports.end());
  workspace_ports.erase(std::unique(workspace_ports.begin(), workspace_ports.end()), workspace_ports.end());

  const bool mirrored = sources.listening(ports.code_server) && sources.editor_up();
  const ListenerOwners owners = linux_listen_port_owners(sources.listeners);

  BackendContext context;
  context.owners = &owners;
  context.own_pid = static_cast<std::uint32_t>(::getpid());
  context.known_host_ports = known;
  context.code_server = ports.code_server;
  context.mirrored = mirrored;
  context.proc = sources.listeners.proc;
  json backend = json::array();
  for (std::uint16_t port : workspace_ports) {
    if (auto row = workspace_port_row(port, context)) backend.push_back(std::move(*row));
  }

  return json{
      {"ok", true},
      {"hostname", ports.hostname},
      {"mirrored", mirrored},
      {"frontend", std::move(frontend)},
      {"backend", std::move(backend)},
      {"_explain",
       {{"frontend", kExplainFrontend},
        {"backend", kExplainBackend},
        {"discovery", discovery_text()},
        {"mirrored", mirrored ? kExplainMirrored : kExplainNotMirrored}}},
  };
}

boost::asio::awaitable<base::PortMapRead> ports_all_detail() {
  auto job = [] { return port_map_detail(default_port_map_sources()); };
  co_return base::PortMapRead(co_await base::post_blocking("port map", std::move(job)));
}

}  // namespace td::workspace
