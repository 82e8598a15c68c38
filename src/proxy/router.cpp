#include "proxy/router.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "layout/layout.h"
#include "base/utf8.h"
#include "proxy/editor_layout.h"
#include "proxy/health.h"
#include "proxy/proxy_guard.h"
#include "proxy/outward/cloud_forwarders.h"
#include "proxy/outward/upload_files.h"
#include "proxy/outward/webview_hosts.h"
#include "proxy/outward/webview_origins.h"
#include "proxy/ports/port_forms.h"
#include "proxy/ports/port_proxy.h"

namespace td::proxy {
namespace {

constexpr std::string_view kEditorApi = "/api/workspaces/editor/";

ProxyResponse container_discovery(std::string_view path) {
  const layout::OwnerRepo seen = layout::owner_repo();
  const std::string owner = seen.owner.empty() ? "local" : seen.owner;
  const std::string repo = seen.repo.empty() ? "workspace" : seen.repo;
  base::log("[proxy] Container discovery (local): {} owner={} repo={}", base::utf8_prefix(path, 100), owner, repo);
  return ok_json({{"repository", {{"name", repo}, {"owner", {{"name", owner}}}}},
                  {"slug", "tdlocal"},
                  {"status", "running"}});
}

// The path form serves another server's bytes under the proxy's own origin, where the proxy's
// routes (the cloud forwarders with the session among them) answer their own origin: as a
// sandboxed document its scripts run in an origin of their own, which reaches none of them.
ProxyResponse relayed_on_own_origin(ProxyResponse answer) {
  // The proxy's own answers (a 502's text, the refusal page) are no one else's bytes.
  if (answer.status == 101 || !answer.body_stream) return answer;
  answer.headers.add("content-security-policy", "sandbox allow-scripts allow-forms allow-popups allow-downloads");
  answer.headers.set("x-content-type-options", "nosniff");
  return answer;
}

}  // namespace

bool is_shared_mirror_api(std::string_view path) {
  if (!path.starts_with(kEditorApi)) return false;
  std::string_view rest = path.substr(kEditorApi.size());
  std::size_t first = rest.find('/');
  if (first == std::string_view::npos) return false;
  std::size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view third = rest.substr(second + 1);
  return third == "shared" || third.starts_with("shared/");
}

bool is_workspace_api(std::string_view path) {
  if (!path.starts_with(kEditorApi)) return false;
  std::string_view rest = path.substr(kEditorApi.size());
  std::size_t current = rest.find("/current");
  return current != std::string_view::npos && rest.substr(0, current).find('/') != std::string_view::npos;
}

bool is_panel_api(std::string_view path) {
  return path.starts_with("/api/panels/webview/") || path.starts_with("/api/panels/sandbox/");
}

boost::asio::awaitable<ProxyResponse> handle_request(net::Request& request, const RouterOptions& options) {
  if (auto refusal = check_fetch_metadata(request)) co_return std::move(*refusal);
  const auto host = request.header("host");
  if (auto origin = parse_wvp_host(host)) co_return co_await proxy_wvp(request, *origin, *options.caller_fetches);
  const std::string path(request.path());
  if (auto port = parse_proxy_host(host)) co_return co_await proxy_container_port(request, *port, path, *options.clock);

  const std::string_view method = request.method;
  if (method == "OPTIONS") co_return cors_preflight();
  if (path == "/health" || path == "/healthz") co_return co_await health_answer();
  if (path == "/api/webview-origins") {
    if (method == "GET") co_return co_await list_webview_origins(request);
    if (method == "POST") co_return co_await record_webview_origin(request, *options.clock);
  }
  if (path == "/api/panels/catalog") {
    if (method == "GET") co_return panel_catalog_answer();
    co_return json_response(405, {{"error", "GET only"}});
  }
  if (is_shared_mirror_api(path)) co_return co_await handle_tessaren_cloud_proxy(request, options.cloud);
  if (is_workspace_api(path)) {
    co_return co_await proxy::handle_workspace_api(request, path, options.layout_events, options.layout_api,
                                                  *options.clock);
  }
  if (is_panel_api(path)) co_return co_await proxy::handle_panel_api(request, path, options.layout_api.bridge);
  if (path.starts_with("/containers/")) co_return container_discovery(path);
  if (auto target = parse_proxy_path(path)) {
    ProxyResponse answer = co_await proxy_container_port(request, target->first, target->second, *options.clock);
    co_return relayed_on_own_origin(std::move(answer));
  }
  if (path == "/api/containers/upload-files" && method == "POST") {
    co_return co_await handle_upload_files(request, options.upload, *options.clock);
  }
  co_return co_await handle_ferrin_proxy(request, options.cloud);
}

}  // namespace td::proxy
