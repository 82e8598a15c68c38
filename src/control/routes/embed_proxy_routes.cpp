#include "control/routes/route_families.h"

// Whether a page may be embedded, and the web-view and wiki proxies.

namespace td::control::routes {
namespace {

constexpr Feature kEmbed{"windows", "Web-view embedding and proxies"};

}  // namespace

void register_embed_proxy_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kEmbed, {
      {Get, "/webview-can-embed"},
      {Get, "/webview-proxy"},
  });
  table.add_prefix(kEmbed, Get, "/wiki-proxy");
}

}  // namespace td::control::routes
