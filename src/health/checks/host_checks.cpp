// The checks made from this computer: code-server's port, the local proxy's APIs, the relay
// behind code-server's port proxy, the bridge app's direct API and the machine's management plane.

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/port_config.h"
#include "core/bridge/bridge.h"
#include "health/checks/check_record.h"
#include "health/checks/checks.h"
#include "core/health/health.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "net/port_probe.h"

namespace td::health {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A plain GET; any HTTP status is an answer. Neither code-server nor the proxy is left to hang a
// check for ever: each request is bounded. Every port asked is a fixed one of ours: only a
// listener of the desktop user's or the workspace's answers, another account's is refused unasked.
std::expected<net::HttpResponse, std::string> get(const std::string& url, milliseconds limit) {
  // Both time limits follow from the caller's limit, and a failure of any kind comes back as the
  // error text, which the checks put into their messages.
  net::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  // Connecting never gets more time than the whole request: a limit of 3 seconds gives 3 seconds
  // to connect, and one of 30 seconds would give 10.
  request.connect_timeout = std::min(limit, milliseconds(10'000));
  // A redirect has to reach the caller as it is, because check_code_server counts a 302 as a
  // healthy answer.
  request.follow_redirects = false;
  request.check_connection = net::loopback_distrust;
  return net::fetch(request);
}

// The result ends without a slash, so each caller appends a path that starts with one.
std::string base_url(const base::PortConfig& ports, std::uint16_t port) {
  return fmt::format("http://{}:{}", ports.hostname, port);
}

// Malformed JSON becomes null instead of an exception. The callers then need just an is_object
// test before they read a member, and the value can still be placed in a record's details.
json parsed_or_null(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

// Shared by check_code_server and check_sse, which each make a single request.
constexpr milliseconds kOpenRequestLimit{5'000};

}  // namespace

// Passes as soon as something trusted listens on code-server's port, whatever it answers. The HTTP
// request goes first and the bare connection is tried only when that fails, so a dead port costs
// at most about 3 + 2 seconds.
json check_ports(const base::Clock& clock) {
  const auto started = check_start(clock);
  const base::PortConfig ports = base::get_runtime_ports();
  const std::uint16_t port = ports.code_server;
  bool accessible = get(base_url(ports, port) + "/", seconds(3)).has_value();
  // A listener that accepts connections but gives no HTTP answer within 3 seconds still counts as
  // accessible here; check_code_server is the check that judges the answer itself.
  if (!accessible) accessible = net::trusted_loopback_connects(port, seconds(2));
  if (!accessible) {
    return diag_fail("ports", fmt::format("Inaccessible ports: code-server ({})", port),
                     "Ensure the systemd-nspawn workspace (Velk-Workspace) is running and the proxy is up.", started);
  }
  return diag_ok("ports", "The workspace port is accessible",
                 json{{"ports", json::array({json{{"accessible", true}, {"name", "code-server"}, {"port", port}}})}},
                 started);
}

// Reads the current project through the proxy, so the check changes nothing in the editor. An
// unreachable proxy and a bad status are reported apart, the first with the transport error and
// the second with the status.
json check_webview(const base::Clock& clock) {
  const auto started = check_start(clock);
  const base::PortConfig ports = base::get_runtime_ports();
  const auto answer = get(base_url(ports, ports.proxy) + "/api/workspaces/editor/tdlocal/project/current", seconds(5));
  if (!answer) {
    return diag_fail("webview", fmt::format("Cannot reach workspace tab API: {}", answer.error()),
                     "Ensure the workspace proxy and SSE connections are working.", started);
  }
  // Only 2xx passes. Since get does not follow redirects, a 302 from the proxy fails here although
  // check_code_server accepts one from code-server.
  if (answer->status < 200 || answer->status > 299) {
    // The reason phrase is looked up from the number in Beast's own table, not taken from the
    // response.
    const auto status = static_cast<boost::beast::http::status>(answer->status);
    return diag_fail("webview",
                     fmt::format("Workspace tab API returned HTTP {} {}", answer->status,
                                 std::string_view(boost::beast::http::obsolete_reason(status))),
                     "Ensure the workspace proxy + SSE connections are working.", started);
  }
  // Measured once, so that the message and the details carry the same number.
  const std::uint64_t latency = elapsed_ms(started);
  return diag_ok("webview", fmt::format("Workspace tab API reachable ({}ms)", latency),
                 json{{"latency_ms", latency}, {"method", "read-only GET (no test tab)"}}, started);
}

// Stricter than check_ports on the same port: a 404 proves the port accessible there but fails
// here.
json check_code_server(const base::Clock& clock) {
  const auto started = check_start(clock);
  const base::PortConfig ports = base::get_runtime_ports();
  const std::uint16_t port = ports.code_server;
  const auto answer = get(base_url(ports, port) + "/", kOpenRequestLimit);
  if (!answer) {
    return diag_fail("code-server", fmt::format("Cannot reach code-server on :{}: {}", port, answer.error()),
                     "Ensure the systemd-nspawn workspace (Velk-Workspace) + code-server are running.", started);
  }
  // The root page may answer directly with 200 or send the browser on with 302; both show a
  // working server.
  if (answer->status == 200 || answer->status == 302) {
    return diag_ok("code-server", fmt::format("{} on :{}", answer->status, port),
                   json{{"port", port}, {"status", answer->status}}, started);
  }
  return diag_fail("code-server", fmt::format("Unexpected status {} from code-server on :{}", answer->status, port),
                   "Restart the container or check code-server logs.", started);
}

// Passes only when the probe reports a connected browser and at least one SSE connection. A body
// that is not a JSON object ends in the same failure as a disconnected browser, with false and 0
// in the message.
json check_sse(const base::Clock& clock) {
  const auto started = check_start(clock);
  const base::PortConfig ports = base::get_runtime_ports();
  const auto answer =
      get(base_url(ports, ports.proxy) + "/api/workspaces/editor/tdlocal/project/current/probe", kOpenRequestLimit);
  if (!answer) {
    return diag_fail("sse", fmt::format("Cannot reach SSE probe: {}", answer.error()),
                     "Ensure the workspace proxy is running on the correct port.", started);
  }
  json body = parsed_or_null(answer->body);
  // The comparison is with the JSON boolean, so the string "true" or the number 1 does not count.
  // Testing contains first also keeps operator[] from adding a null member to the body that is
  // later returned as details.
  const bool browser = body.is_object() && body.contains("browser_connected") && body["browser_connected"] == true;
  std::optional<std::uint64_t> connections;
  if (body.is_object() && body.contains("sse_connections")) {
    const json& count = body["sse_connections"];
    // The count stays empty for a negative number, a fraction or a string. The unsigned test also
    // accepts values above the signed 64-bit range, which the signed test below would read as
    // negative.
    if (count.is_number_unsigned()) connections = count.get<std::uint64_t>();
    if (count.is_number_integer() && count.get<std::int64_t>() >= 0) connections = count.get<std::uint64_t>();
  }
  // Both signals must agree: browser_connected=true with sse_connections=0 still fails.
  if (browser && connections && *connections >= 1) {
    return diag_ok("sse", fmt::format("{} SSE connection(s), browser_connected=true", *connections), std::move(body),
                   started);
  }
  return diag_fail("sse",
                   fmt::format("SSE probe: browser_connected={}, sse_connections={}", browser, connections.value_or(0)),
                   "Reload the Tessaren window or check the proxy server.", started);
}

// Reaches the relay from outside the workspace, through code-server's port proxy, whereas
// check_relay asks it from inside. The health request decides the verdict; the ping only adds
// details.
json check_velk_desktop(const base::Clock& clock) {
  const auto started = check_start(clock);
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string base = base_url(ports, ports.code_server);
  const auto health = get(base + "/proxy/8766/health", seconds(5));
  if (!health) {
    return diag_fail("velk-bridge",
                     fmt::format("Relay HTTP unreachable via code-server proxy (:{}/proxy/8766/)", ports.code_server),
                     "Ensure the velk-bridge relay is running in the container and code-server is accessible.",
                     started);
  }
  const json body = parsed_or_null(health->body);
  // The body is const, and operator[] on a const object must not be given an absent key, hence the
  // contains test. A missing member becomes null, so the details have the same keys for every
  // body.
  auto member = [&](const char* name) -> json {
    if (body.is_object() && body.contains(name)) return body[name];
    return nullptr;
  };
  json details{{"relay_health", body},
               {"relay_http_ok", true},
               {"relay_uptime", member("uptime")},
               {"relay_version", member("version")}};
  // A second start time keeps the health request out of the round trip. If the ping fails, ping_ok
  // is false, ping_roundtrip_ms is absent and the check still passes.
  const auto sent = check_start(clock);
  const auto ping = get(base + "/proxy/8766/ping", seconds(5));
  details["ping_ok"] = ping.has_value();
  if (ping) details["ping_roundtrip_ms"] = elapsed_ms(sent);
  return diag_ok("velk-bridge", "Relay HTTP healthy (via code-server proxy)", std::move(details), started);
}

// Uses the bridge module's own discovery instead of get, so the port and the way it was found come
// from the result and not from the port configuration.
json check_velk_bridge_direct(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto found = bridge::direct_health();
  if (!found) {
    return diag_fail("velk-bridge-direct", fmt::format("Velk Bridge direct API unreachable: {}", found.error()),
                     "Velk Bridge is not running on this computer. Tessaren installs it when it is published for your "
                     "account and starts it again within about 20 seconds when it stops; if this stays red, the setup "
                     "panel's Ensure Velk Bridge step and the log lines tagged [vb-linux] and [vd-supervisor] say why.",
                     started);
  }
  const json& health = found->health;
  // The version is optional in the health answer. Anything but a string becomes "?", which the
  // message below takes as the sign to leave the version out.
  const std::string version =
      health.is_object() && health.contains("version") && health["version"].is_string() ? health["version"].get<std::string>()
                                                                                          : "?";
  const std::string message =
      version == "?" ? fmt::format("vb direct API healthy on :{} (found via {})", found->port, found->mode)
                     : fmt::format("vb {} direct API healthy on :{} (found via {})", version, found->port, found->mode);
  return diag_ok("velk-bridge-direct", message,
                 json{{"discovered_via", found->mode}, {"health", health}, {"port", found->port}}, started);
}

// Makes no probe: the record is fixed and always passes, so it says which runtime is used and not
// that the machine is running.
json check_workspace(const base::Clock& clock) {
  const auto started = check_start(clock);
  return diag_ok("workspace", "Workspace runtime is the Velk-Workspace systemd-nspawn machine",
                 json{{"distro", "Velk-Workspace"}, {"runtime", "nspawn"}}, started);
}

// The probe's error text becomes the message unchanged, so its wording is what the user reads.
json check_wsl_plane(const base::Clock& clock) {
  const auto started = check_start(clock);
  const auto answer = wsl_plane_probe(8);
  if (!answer) {
    return diag_fail("wsl-plane", answer.error(),
                     "The workspace helper or machinectl did not answer. Restart the workspace from the Velk menu; if "
                     "that does not help, restart Tessaren.",
                     started);
  }
  return diag_ok("wsl-plane", "Workspace helper answering (checked just now)", std::nullopt, started);
}

}  // namespace td::health
