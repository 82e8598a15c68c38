#include "workspace/services/workspace_relay.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_table.h"
#include "workspace/exec/editor_exec.h"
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

Exec velk_exec() {
  auto exec = relay_exec().get();
  if (exec->as_velk) return exec->as_velk;
  return wsl_exec_velk;
}

Exec root_exec() {
  auto exec = relay_exec().get();
  if (exec->as_root) return exec->as_root;
  return wsl_exec_root;
}

// A port member: an unsigned JSON integer (no sign, fraction or exponent) kept as its low 16 bits.
std::optional<std::uint16_t> port_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
}

using DumpClock = base::Guarded<std::optional<std::chrono::steady_clock::time_point>>;
DumpClock& dump_clock() {
  static DumpClock clock;
  return clock;
}

std::chrono::steady_clock::time_point now(const RelayTiming& timing) {
  return timing.clock ? timing.clock() : std::chrono::steady_clock::now();
}

void pause(const RelayTiming& timing) { base::pause_for(timing.sleep, timing.recheck_pause); }

boost::asio::awaitable<control::DispatchResult> get_relay(control::RouteCall&) {
  auto job = [] { return check_relay(); };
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

base::Slot<RelayExec>& relay_exec() {
  static base::Slot<RelayExec> slot(
      std::make_shared<const RelayExec>(RelayExec{.as_velk = wsl_exec_velk, .as_root = wsl_exec_root}));
  return slot;
}
TD_LIST_SLOT(workspace, relay_exec);

RelayPorts discover_relay_ports() { return parse_relay_ports(output_of(velk_exec(), kPortsCommand)); }

CheckedRelayPorts discover_relay_ports_checked() {
  const RelayPorts ports = discover_relay_ports();
  const std::string command = fmt::format(
      "timeout 4 curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/health 2>/dev/null", ports.http);
  const std::string status = output_of(velk_exec(), command);
  return CheckedRelayPorts{ports.ws, ports.http, base::trim(status) == "200"};
}

json check_relay() {
  const RelayPorts ports = discover_relay_ports();
  const std::string line =
      output_of(velk_exec(), fmt::format("timeout 6 curl -s http://127.0.0.1:{}/health 2>&1 | head -1", ports.http));
  return relay_record(ports, line);
}

TD_SLOT(workspace, relay_timing, RelayTiming);

CheckedRelayPorts ensure_relay_alive() {
  CheckedRelayPorts check = discover_relay_ports_checked();
  if (check.answers) return check;
  base::log("[vd-relay] relay :{} not answering /health, restarting velk-relay.service once", check.http);
  const Exec as_root = root_exec();
  (void)as_root(kRestartCommand);

  const RelayTiming timing = *relay_timing().get();
  for (int i = 0; i < kRechecks; ++i) {
    pause(timing);
    check = discover_relay_ports_checked();
    if (check.answers) {
      base::log("[vd-relay] relay recovered on :{} after restart", check.http);
      return check;
    }
  }
  // One more look without a pause; what it finds is what gets logged and returned.
  check = discover_relay_ports_checked();

  auto status = as_root(kStatusCommand);
  const std::string status_text = status ? std::move(*status) : std::move(status.error());
  const std::string_view shown = base::utf8_prefix(base::trim(status_text), kStatusChars);
  base::log("[vd-relay] relay STILL down after restart (ws:{} http:{}); status: {}", check.ws, check.http, shown);
  log_relay_down_detail();
  return check;
}

void log_relay_down_detail() {
  const RelayTiming timing = *relay_timing().get();
  {
    DumpClock& clock = dump_clock();
    std::lock_guard lock(clock.mutex);
    const auto at = now(timing);
    if (clock.value && at - *clock.value < timing.dump_spacing) return;
    // Set before the dump runs: a dump that fails still counts.
    clock.value = at;
  }
  auto dump = root_exec()(std::string(scripts::relay_dump()));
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

void reset_relay_dump_clock() {
  DumpClock& clock = dump_clock();
  std::lock_guard lock(clock.mutex);
  clock.value.reset();
}

void install_relay_routes() {
  control::install_route_handlers({{control::keys::kGetVbRelay, &get_relay}});
}

TD_SLOT(workspace, relay_check, RelayCheck);

}  // namespace td::workspace
