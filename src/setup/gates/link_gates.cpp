#include "setup/gates/link_gates.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/host_shim.h"
#include "base/text.h"
#include "cloud/wslconfig_ledger.h"
#include "control/container_binding.h"
#include "net/http_client.h"
#include "setup/cascade/step_log.h"
#include "setup/gates/editor_gates.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

using nlohmann::json;

constexpr unsigned kLiveLinkAttempts = 16;
constexpr unsigned kSyncPasses = 16;

HttpOutcome http_call(const net::HttpClient& http, const std::string& method, const std::string& url,
                      const std::string* json_body, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = limit;
  if (json_body) {
    request.body = *json_body;
    request.headers = net::Headers{{"Content-Type", "application/json"}};
  }
  auto answer = http.fetch(request);
  if (!answer) return std::unexpected(answer.error());
  return HttpAnswer{answer->status, std::move(answer->body)};
}

// The answer's body as JSON; discarded when the request failed or the body is not JSON. Any HTTP
// status counts: the layout API answers its refusals in JSON too.
json get_json(const net::HttpClient& http, const std::string& url, std::chrono::milliseconds limit) {
  const auto answer = proxy_get(http, url, limit);
  if (!answer) return json(json::value_t::discarded);
  return json::parse(answer->body, nullptr, false);
}

bool has_member(const json& doc, const char* name) { return doc.is_object() && doc.contains(name); }

// `sse_connections` when it is a whole number of 0 or more; text, negative and fractional
// numbers read as 0.
std::uint64_t sse_connections(const json& health) {
  if (!health.is_object()) return 0;
  const auto it = health.find("sse_connections");
  return it != health.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool browser_connected(const json& health) {
  if (!health.is_object()) return false;
  const auto it = health.find("browser_connected");
  return it != health.end() && it->is_boolean() && it->get<bool>();
}

// An editor page holds the layout's event stream.
bool link_up(const json& health) { return browser_connected(health) && sse_connections(health) > 0; }

const char* mark(bool ok) { return ok ? "✓" : "✗"; }
const char* word(bool ok) { return ok ? "true" : "false"; }

// The trimmed output; empty when the command failed.
std::string workspace_output(const workspace::MachineExec& exec, const std::string& command) {
  const auto out = exec.dexec(command);
  return out ? std::string(base::trim(*out)) : std::string();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct SyncResults {
  bool current = false;
  bool tabs = false;
  bool panel_id = false;
  bool probe = false;
  bool health_sse = false;
  bool ws_get = false;
  bool ws_tabs = false;
  bool ws_probe = false;
};

// The tabs answer, when it holds an array `tabs`, sets both results afresh: an empty list takes
// back what an earlier pass saw.
void read_tabs(const json& answer, SyncResults& results) {
  if (!answer.is_object()) return;
  const auto list = answer.find("tabs");
  if (list == answer.end() || !list->is_array()) return;
  results.tabs = !list->empty();
  results.panel_id = false;
  for (const json& tab : *list) {
    if (!tab.is_object()) continue;
    const auto id = tab.find("panelId");
    if (id != tab.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) results.panel_id = true;
  }
}

}  // namespace

HttpOutcome proxy_get(const net::HttpClient& http, const std::string& url, std::chrono::milliseconds limit) {
  return http_call(http, "GET", url, nullptr, limit);
}

HttpOutcome demo_post(const net::HttpClient& http, const std::string& url, const std::string& json,
                      std::chrono::milliseconds limit) {
  return http_call(http, "POST", url, &json, limit);
}

StepResult LinkGates::precheck_live_link(const shell::AppHandle& app) const {
  const Options& timing = options_;
  WslStepLog log("ensure-sse", app, clock_);
  const base::PortConfig ports = base::PortConfig::load();
  log.log("Verifying the editor's live link to TD (browser SSE) is connected before Welcome opens its page through it.");

  if (!editor_.ensure_editor_api_live(app)) {
    log.log("  ✗ Editor frontend (:8821) never came up, the workspace isn't usable, so its live link can't connect. "
            "HALTING.");
    return std::unexpected(log.finish());
  }

  const std::string health_url = fmt::format("http://{}:{}/health", ports.loopback_host(), ports.proxy);
  for (unsigned attempt = 1; attempt <= kLiveLinkAttempts; ++attempt) {
    pause(timing.live_link_pause);
    const json health = get_json(http_, health_url, timing.request_limit);
    if (health.is_discarded()) continue;
    const bool connected = browser_connected(health);
    const std::uint64_t connections = sse_connections(health);
    if (connected && connections > 0) {
      log.log(fmt::format("  ✓ live link connected (browser_connected=true, sse_connections={}). Welcome's "
                          "webview-open will land.",
                          connections));
      return log.finish();
    }
    if (attempt % 3 == 0) {
      log.log(fmt::format("  [{}/16] waiting for the live link (browser_connected={}, sse_connections={}), "
                          "foregrounding TD to trigger reconnect…",
                          attempt, word(connected), connections));
    }
  }
  log.log("  ✗ The editor's live link (browser SSE) never connected after ~40s. Welcome's webview-open would 409. "
          "HALTING so it's fixed, not skipped (Retry with TD in the foreground, surface the workspace tab).");
  return std::unexpected(log.finish());
}

StepResult LinkGates::precheck_workspace_synced(const shell::AppHandle& app) const {
  const Options& timing = options_;
  WslStepLog log("verify-workspace", app, clock_);
  const base::PortConfig ports = base::PortConfig::load();
  // Quoted like any value in a command line, although today it is always a loopback address.
  const std::string workspace_url = base::shell_quote(environment_.host_url(ports.proxy));
  const std::string layout_key = control::get_owner_repo();
  log.log("Proving the proxy holds TD's layout (so workspace get/tabs + panelId lookups resolve). Running the full "
          "battery each round.");

  if (!editor_.ensure_editor_api_live(app)) {
    log.log("  ✗ Editor frontend (:8821) never came up — it can't push a layout. HALTING.");
    return std::unexpected(log.finish());
  }

  const std::string host = fmt::format("http://{}:{}", ports.loopback_host(), ports.proxy);
  const std::string current_url = fmt::format("{}/api/workspaces/editor/{}/current", host, layout_key);
  const std::string tabs_url = current_url + "/tabs";
  const std::string probe_url = current_url + "/probe";
  const std::string health_url = host + "/health";
  const std::string ws_get =
      fmt::format("VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 8 velk-cli tessaren workspace get 2>&1 | head -40",
                  workspace_url);
  const std::string ws_tabs = fmt::format(
      "VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 8 velk-cli tessaren workspace tabs 2>&1 | head -40",
      workspace_url);
  const std::string ws_probe =
      fmt::format("VELK_TESSAREN_URL={0} VELK_FERRIN_URL={0} timeout 15 velk-cli tessaren probe 2>&1 | head -20",
                  workspace_url);

  SyncResults r;
  for (unsigned pass = 1; pass <= kSyncPasses; ++pass) {
    (void)environment_.refresh(ports);
    pause(timing.sync_pause);

    if (!r.current) r.current = has_member(get_json(http_, current_url, timing.request_limit), "root");
    read_tabs(get_json(http_, tabs_url, timing.request_limit), r);
    if (!r.probe) {
      const json probe = get_json(http_, probe_url, timing.request_limit);
      r.probe = has_member(probe, "sse_connections") || has_member(probe, "browser_connected");
    }
    if (!r.health_sse) r.health_sse = link_up(get_json(http_, health_url, timing.request_limit));
    if (!r.ws_get) {
      const std::string out = workspace_output(exec_, ws_get);
      r.ws_get = contains(out, "\"root\"") || (contains(out, "{") && contains(out, "panel"));
    }
    if (!r.ws_tabs) {
      const std::string out = workspace_output(exec_, ws_tabs);
      r.ws_tabs = contains(out, "panelId") || contains(out, "\"name\"") || contains(out, "tabId");
    }
    if (!r.ws_probe) {
      const std::string out = workspace_output(exec_, ws_probe);
      r.ws_probe = contains(out, "sse_connections") || contains(out, "browser_connected");
    }

    log.log(fmt::format("  [{}/16] host: current(root)={} tabs={} panelId={} probe={} health_sse={} | {}: get={} "
                        "tabs={} probe={}",
                        pass, mark(r.current), mark(r.tabs), mark(r.panel_id), mark(r.probe), mark(r.health_sse),
                        "workspace", mark(r.ws_get), mark(r.ws_tabs), mark(r.ws_probe)));

    if (!r.current || !r.tabs) continue;
    const bool networking_off = cloud::workspace_on_nat() || cloud::wslconfig_mirrored_kept_off();
    if (networking_off && r.panel_id && !r.ws_get && pass >= 3) {
      log.log("  ✓ GATE PASSED on the host side: the proxy holds TD's layout. In-distro checks skipped as a warning: "
              "mirrored networking is off by your choice, so the workspace cannot reach Tessaren on Windows' "
              "localhost (the Your AIs dialog explains what that affects).");
      return log.finish();
    }
    if (r.panel_id && r.ws_get) {
      const std::string note =
          r.ws_tabs ? std::string()
                    : std::string(" (note: in-workspace `workspace tabs` didn't corroborate, likely its {port} "
                                  "URL-resolution quirk, not a sync failure; host /tabs + panelId confirm the layout "
                                  "IS present)");
      log.log(fmt::format("  ✓ GATE PASSED — proxy holds TD's layout: host current(root)+tabs+panelId AND {} "
                          "`velk-cli tessaren workspace get` is non-null. workspace get/panelId lookups resolve now.{}",
                          "in-workspace", note));
      return log.finish();
    }
  }

  log.log(fmt::format(
      "  ✗ GATE FAILED after ~32s. host[current(root)={} tabs={} panelId={}] {}[get={}] (corroborating, not gated: "
      "host_probe={} health_sse={} {}_tabs={} {}_probe={}). The frontend never synced its layout to the proxy — "
      "`workspace get` stays null and panelId lookups 404. HALTING (Retry with TD in the foreground so the editor "
      "pane mounts + pushes).",
      word(r.current), word(r.tabs), word(r.panel_id), "workspace", word(r.ws_get), word(r.probe), word(r.health_sse),
      "workspace", word(r.ws_tabs), "workspace", word(r.ws_probe)));
  return std::unexpected(log.finish());
}

}  // namespace td::setup
