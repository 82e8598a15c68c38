#include "control/routes/browser_open.h"
#include "control/routes/route_rows.h"

// Opening URLs for the user, URL-routing preferences, browser profiles and embedding.

namespace td::control::routes {

void register_browser_open_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Browser & Open", {
      {Get, "/browser-picker/last-open", &kOpenUrlLater},
      {Post, "/browser-picker/opened", &kOpenUrlLater},
      {Delete, "/browser-picker/prefs", &kUrlRouting, "Forget every URL-routing preference."},
      {Get, "/browser-picker/prefs", &kUrlRouting, "The stored URL-routing preferences by domain."},
      {Put, "/browser-picker/prefs", &kUrlRouting, "Store one URL-routing preference {domain, destination, label}."},
      {Get, "/browser-profiles", &kUrlRouting, "The browsers installed on the desktop and their profiles."},
      {keys::kPostOpenInProfile, &kOpenUrl, "Open a URL in a named browser and profile.", &post_open_in_profile},
      {keys::kPostOpenUrl, &kOpenUrlLater,
       "Open a URL for the user, through the browser picker or a stored preference.", nullptr, {}, false,
       {19, " {url}"}},
      {Get, "/webview-can-embed", &kEmbed, "Whether a page may be shown inside a web view (its framing headers)."},
      {Get, "/webview-proxy", &kEmbed, "Fetch a page for a web view that may not embed it directly."},
      {Get, "/wiki-proxy", &kEmbed, "Redirect into the wiki service.", nullptr, {}, true},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {Delete, "/browser-picker/prefs/", &kUrlRouting, {}, nullptr, {}, true},
  });
}

}  // namespace td::control::routes
