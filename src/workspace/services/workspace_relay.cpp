#include "workspace/services/workspace_relay.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_table.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/services/scripts.h"

namespace td::workspace {
namespace {

using nlohmann::json;

constexpr RelayPorts kDefaultPorts{};
constexpr int kRechecks = 6;
constexpr std::size_t kStatusChars = 80;
constexpr std::size_t kDumpLines = 50;

constexpr const char* kPortsCommand = "timeout 3 cat ~/.velk/cli-relay-ports.json 2>/dev/null";
constexpr const char* kRestartCommand =
    "systemctl reset-failed velk-relay.service 2>/dev/null; systemctl restart velk-relay.service 2>&1 | head -2";
constexpr const char* kStatusCommand = "systemctl is-active velk-relay.service 2>&1 | head -1";
// The relay's diagnostic dump is scripts/relay_dump.sh.

using Exec = std::function<std::expected<std::string, std::string>(const std::string&)>;

// An exec error reads exactly as no output.
std::string output_of(const Exec& exec, const std::string& command) {
  auto result = exec(command);
  return result ? std::move(*result) : std::string();
}

// A port member: an unsigned JSON integer (no sign, fraction or exponent) kept as its low 16 bits.
std::optional<std::uint16_t> port_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
}

boost::asio::awaitable<control::DispatchResult> get_relay(WorkspaceRelay& relay, control::RouteCall&) {
  auto job = [&relay] { return relay.check(); };
  auto record = co_await base::post_blocking("vb-relay", std::move(job));
  co_return control::ok_json(record);
}

}  // namespace

RelayPorts parse_relay_ports(std::string_view file_text) {
  const json value = json::parse(base::trim(file_text), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return kDefaultPorts;
  auto ws = port_member(value, "ws");
  auto http = port_member(value, "http");
  if (!ws || !http || *ws == 0 || *http == 0) return kDefaultPorts;
  return RelayPorts{*ws, *http};
}

json relay_record(const RelayPorts& ports, std::string_view health_line) {
  json raw = json::parse(base::trim(health_line), nullptr, false);
  if (raw.is_discarded()) raw = json::object();
  std::int64_t clients = 0;
  if (raw.is_object()) {
    if (auto it = raw.find("connectedClients"); it != raw.end()) {
      if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          clients = static_cast<std::int64_t>(value);
        }
      } else if (it->is_number_integer()) {
        clients = it->get<std::int64_t>();
      }
    }
  }
  return json{
      {"ok", clients > 0},
      {"test", "relay"},
      {"connected_clients", clients},
      {"raw", std::move(raw)},
      {"channel", fmt::format("VB → workspace relay :{}/:{}", ports.ws, ports.http)},
      {"detail", fmt::format("workspace relay :{} connectedClients={}", ports.http, clients)},
  };
}

WorkspaceRelay::WorkspaceRelay(Boundaries boundaries) : WorkspaceRelay(std::move(boundaries), Options{}) {}

WorkspaceRelay::WorkspaceRelay(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

WorkspaceRelay::Exec WorkspaceRelay::as_velk() const {
  return boundaries_.exec.as_velk ? boundaries_.exec.as_velk : Exec(wsl_exec_velk);
}

WorkspaceRelay::Exec WorkspaceRelay::as_root() const {
  return boundaries_.exec.as_root ? boundaries_.exec.as_root : Exec(wsl_exec_root);
}

RelayPorts WorkspaceRelay::discover_ports() const { return parse_relay_ports(output_of(as_velk(), kPortsCommand)); }

CheckedRelayPorts WorkspaceRelay::discover_ports_checked() const {
  const RelayPorts ports = discover_ports();
  const std::string command = fmt::format(
      "timeout 4 curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/health 2>/dev/null", ports.http);
  const std::string status = output_of(as_velk(), command);
  return CheckedRelayPorts{ports.ws, ports.http, base::trim(status) == "200"};
}

json WorkspaceRelay::check() const {
  const RelayPorts ports = discover_ports();
  const std::string line =
      output_of(as_velk(), fmt::format("timeout 6 curl -s http://127.0.0.1:{}/health 2>&1 | head -1", ports.http));
  return relay_record(ports, line);
}

CheckedRelayPorts WorkspaceRelay::ensure_alive() {
  CheckedRelayPorts check = discover_ports_checked();
  if (check.answers) return check;
  base::log("[vd-relay] relay :{} not answering /health, restarting velk-relay.service once", check.http);
  const Exec root = as_root();
  (void)root(kRestartCommand);

  for (int i = 0; i < kRechecks; ++i) {
    boundaries_.clock.block_for(options_.recheck_pause);
    check = discover_ports_checked();
    if (check.answers) {
      base::log("[vd-relay] relay recovered on :{} after restart", check.http);
      return check;
    }
  }
  // One more look without a pause; what it finds is what gets logged and returned.
  check = discover_ports_checked();

  auto status = root(kStatusCommand);
  const std::string status_text = status ? std::move(*status) : std::move(status.error());
  const std::string_view shown = base::utf8_prefix(base::trim(status_text), kStatusChars);
  base::log("[vd-relay] relay STILL down after restart (ws:{} http:{}); status: {}", check.ws, check.http, shown);
  log_down_detail();
  return check;
}

void WorkspaceRelay::log_down_detail() {
  {
    std::lock_guard lock(last_dump_.mutex);
    const auto at = boundaries_.clock.now();
    if (last_dump_.value && at - *last_dump_.value < options_.dump_spacing) return;
    // Set before the dump runs: a dump that fails still counts.
    last_dump_.value = at;
  }
  auto dump = as_root()(std::string(scripts::relay_dump()));
  const std::string text = dump ? std::move(*dump) : std::move(dump.error());
  std::size_t logged = 0;
  std::size_t start = 0;
  while (start <= text.size() && logged < kDumpLines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = base::trim_end(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      base::log("[vd-relay] down detail: {}", line);
      ++logged;
    }
    start = end + 1;
  }
}

WorkspaceRelay& workspace_relay() {
  // Never freed: the probes run on pool threads that may outlive the process's statics.
  static WorkspaceRelay& relay = *new WorkspaceRelay({.exec = {}, .clock = base::system_clock()});
  return relay;
}

RelayPorts discover_relay_ports() { return workspace_relay().discover_ports(); }
CheckedRelayPorts discover_relay_ports_checked() { return workspace_relay().discover_ports_checked(); }
json check_relay() { return workspace_relay().check(); }
CheckedRelayPorts ensure_relay_alive() { return workspace_relay().ensure_alive(); }
void log_relay_down_detail() { workspace_relay().log_down_detail(); }

void install_relay_routes(WorkspaceRelay& relay) {
  control::install_route_handlers({{control::keys::kGetVbRelay, control::bind_route(&get_relay, relay)}});
}

}  // namespace td::workspace
