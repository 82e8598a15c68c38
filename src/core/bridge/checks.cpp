// The bridge health sub-checks that need only this computer: the app's host processes, its direct
// API, its discovery file, our liveness beacon and its embedded state; and the reading of the
// workspace's ping output. None fails: every failure is a record with "ok" false.

#include <charconv>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/workspace_cgroup.h"
#include "core/bridge/bridge.h"
#include "core/bridge/wire.h"
#include "net/port_probe.h"

namespace td::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint16_t kBeaconPort = 9001;
constexpr std::chrono::milliseconds kBeaconConnectLimit{800};
constexpr std::chrono::milliseconds kDiscoveryProbeLimit{500};
constexpr std::chrono::milliseconds kDirectHealthLimit{3000};
constexpr std::size_t kPingDetailChars = 220;

// The whole name must be a number that fits 32 bits: "4321" and "+4321" give 4321, while "self",
// "12a", a lone "+" and 4294967296 give nothing. from_chars stops quietly at the first character
// it can't use, so the end is compared too, or "12a" would pass as 12.
std::optional<std::uint32_t> pid_of(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// A process can exit between the listing and this read, so an unreadable file counts as empty text
// instead of an error. An empty "comm" matches no name, and the entry is passed over.
std::string text_or_empty(const fs::path& path) {
  auto text = base::read_text_file(path);
  return text ? std::move(*text) : std::string();
}


}  // namespace

// Walks the numbered entries of the given proc folder and keeps those whose command name is the
// bridge's and whose cgroup is not the workspace's. A folder that can't be opened gives an empty
// list, the same result as no process found.
std::vector<ProcessEntry> linux_vb_processes(const fs::path& proc) {
  std::vector<ProcessEntry> found;
  std::error_code error;
  fs::directory_iterator entries(proc, error);
  if (error) return found;
  // Stepped with an error code: a listing error ends the scan instead of throwing out of the check.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *entries;
    const std::string name = entry.path().filename().string();
    if (!base::is_valid_utf8(name)) continue;
    const auto pid = pid_of(name);
    if (!pid) continue;
    const fs::path dir = proc / name;
    // The kernel ends "comm" with a newline, hence the trim. It also cuts the name to 15
    // characters; the 11 of "velk-bridge" fit, so an exact comparison works.
    if (base::trim(text_or_empty(dir / "comm")) != "velk-bridge") continue;
    // The bridge inside the workspace shows up in the host's process table as well. It must not
    // count here, because the record speaks of the host install.
    if (base::linux_cgroup_is_workspace(text_or_empty(dir / "cgroup"))) continue;
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(dir / "exe", link_error);
    // The exe link of another user's process may not be readable. Such a process still counts as
    // running and is listed with an empty path.
    found.push_back(ProcessEntry{*pid, link_error ? std::string() : exe.string()});
  }
  return found;
}

json check_process() {
  const auto processes = linux_vb_processes();
  json procs = json::array();
  for (const ProcessEntry& entry : processes) procs.push_back(json{{"exe", entry.exe}, {"pid", entry.pid}});
  const bool running = !processes.empty();
  return json{{"ok", running},
              {"test", "process"},
              {"running", running},
              {"count", processes.size()},
              {"sandboxed", false},
              {"procs", std::move(procs)},
              {"detail", running ? fmt::format("{} VB process(es) running (host install)", processes.size())
                                 : std::string("no velk-bridge process on host")}};
}

// Runs the same search that requests use to find their port, so the record shows what a request
// sent now would reach. "source" holds the mode of the hit, such as "discovery-file" or
// "stable-scan".
json check_direct_api() {
  const auto found = discover_port_detail();
  if (!found) {
    return json{{"ok", false},
                {"test", "direct-api"},
                {"reachable", false},
                {"detail", fmt::format("{}: TD can't adopt VB or drive tray verbs", kNotReachable)}};
  }
  return json{{"ok", true},
              {"test", "direct-api"},
              {"reachable", true},
              {"port", found->port},
              {"addr", fmt::format("127.0.0.1:{}", found->port)},
              {"source", found->mode},
              {"detail", fmt::format("VB direct HTTP API reachable on {} (via {})", found->port, found->mode)}};
}

// Tells apart no home folder, no readable file, a file that is not trusted, and a trusted file
// whose port is live or stale. Only the live case is ok. This looks at the file alone: the fixed
// ports are not tried, so it can fail while check_direct_api succeeds.
json check_discovery_file() {
  const auto path = discovery_file_path();
  if (!path) return json{{"ok", false}, {"test", "discovery-file"}, {"present", false}, {"detail", "USERPROFILE unset"}};
  const std::string shown_path = base::utf8_lossy(path->string());
  const auto text = base::read_text_file(*path);
  // Text that is not valid UTF-8 is treated like a missing file, since its content would go into
  // the record and the JSON library throws when it serializes invalid UTF-8.
  if (!text || !base::is_valid_utf8(*text)) {
    return json{{"ok", false},
                {"test", "discovery-file"},
                {"present", false},
                {"path", shown_path},
                {"detail", "no discovery file (VB < v1.8.89, or VB not running / gracefully shut down)"}};
  }
  const std::string content(base::trim(*text));
  const auto port = parse_port_from_discovery(*text);
  json record{{"test", "discovery-file"},
              {"present", true},
              {"path", shown_path},
              {"content", content},
              {"parsed_port", port ? json(*port) : json(nullptr)}};
  // A file someone else could have written names nobody's port to us: it is shown, never probed.
  if (discovery_file_distrust(*path)) {
    record["ok"] = false;
    record["live"] = false;
    record["detail"] = fmt::format("discovery file → {} (IGNORED: not the user's own file)", content);
    return record;
  }
  // Without a parsed port nothing is probed, and the file is reported as stale.
  const bool live = port && probe(*port, kDiscoveryProbeLimit);
  record["ok"] = live;
  record["live"] = live;
  record["detail"] = live ? fmt::format("discovery file → {} (live)", content)
                          : fmt::format("discovery file → {} (STALE: no live listener)", content);
  return record;
}

// Ownership is looked up first, and the connection is tried only when the listener is ours. With
// nothing listening on the port, the ownership test already fails, so the connect limit is not
// spent.
json check_liveness_beacon() {
  // Only our own listener is the beacon; another user's on 9001 would tell the app nothing.
  const bool bound = listener_is_trusted(kBeaconPort) && net::loopback_connects(kBeaconPort, kBeaconConnectLimit);
  return json{{"ok", bound},
              {"test", "liveness-beacon"},
              {"bound", bound},
              {"detail", bound ? "TD :9001 liveness beacon up, VB's monitor can confirm TD is alive"
                               : "TD :9001 beacon NOT reachable, VB's embedded monitor will think TD died (~60s revert)"}};
}

json check_embedded() {
  const auto reply = embedded_status();
  if (!reply) {
    return json{{"ok", false},
                {"test", "embedded"},
                {"detail", fmt::format("embedded_status failed: {} (direct API down?)", reply.error())}};
  }
  const json& value = *reply;
  // These defaults stand for members that are absent or, for the first two, of the wrong type. A
  // reply that is not an object therefore gives embedded=false and an empty owner, and "raw" still
  // shows what came back.
  bool embedded = false;
  std::string owner;
  json entered_via = nullptr;
  json marker_exists = nullptr;
  if (value.is_object()) {
    if (const auto it = value.find("embedded"); it != value.end() && it->is_boolean()) embedded = it->get<bool>();
    if (const auto it = value.find("owner"); it != value.end() && it->is_string()) owner = it->get<std::string>();
    // This member and the next are handed on as whatever JSON they hold, without a type check;
    // null means absent.
    if (const auto it = value.find("enteredVia"); it != value.end()) entered_via = *it;
    if (const auto it = value.find("markerExists"); it != value.end()) marker_exists = *it;
  }
  // Being embedded is not enough: a bridge embedded under another owner gives "embedded" true but
  // "ok" false.
  return json{{"ok", embedded && owner == "tessaren"},
              {"test", "embedded"},
              {"embedded", embedded},
              {"owner", owner},
              {"entered_via", std::move(entered_via)},
              {"marker_exists", std::move(marker_exists)},
              {"raw", value},
              {"detail", fmt::format("embedded={} owner={}", embedded, owner)}};
}

// Judges the ping by marker words in the command's output, without parsing it, so log lines around
// the answer do no harm. The refusal sentence outweighs the signs of an answer: output holding
// both "pong" and that sentence is not ok.
json workspace_direct_record(std::string_view output) {
  // The record needs valid UTF-8, which a command's output may not be. The marker searches use the
  // raw output.
  const std::string text = base::utf8_lossy(output);
  const bool refused = output.find("No desktop client connected") != std::string_view::npos;
  const bool answered =
      output.find("\"connected\"") != std::string_view::npos || output.find("pong") != std::string_view::npos;
  const bool ok = answered && !refused;
  // "relay-ws" is looked for first, so output that mentions both transports is reported as the
  // relay.
  const std::string_view transport = output.find("relay-ws") != std::string_view::npos ? "relay-ws"
                                     : output.find("direct") != std::string_view::npos ? "direct"
                                                                                        : "?";
  return json{{"ok", ok},
              {"test", "workspace-direct"},
              {"connected", ok},
              {"channel", fmt::format("workspace velk-bridge-cli CLI → VB (transport: {})", transport)},
              {"detail", std::string(base::utf8_prefix(base::trim(text), kPingDetailChars))}};
}

// Finds the port, then asks /health again, because the probe inside the search keeps only a yes or
// no and drops the body. The bridge can go away between the two requests, which is why the second
// failure has a message of its own that names the port.
std::expected<DirectHealth, std::string> direct_health() {
  const auto found = discover_port_detail();
  if (!found) return std::unexpected(std::string(kNotReachable));
  const auto answer = net::exchange(loopback_request("GET", found->port, "/health", kDirectHealthLimit));
  if (!answer) {
    return std::unexpected(
        fmt::format("vb answered discovery on :{} but /health failed: {}", found->port, answer.error().text()));
  }
  // Parsing is told not to throw. A body that is not JSON becomes an empty object, so the caller
  // still learns the port and mode.
  json health = json::parse(answer->body, nullptr, false);
  if (health.is_discarded()) health = json::object();
  return DirectHealth{found->port, found->mode, std::move(health)};
}

}  // namespace td::bridge
