#include "control/browser_open.h"
#include "control/route_rows.h"

// Opening URLs for the user, URL-routing preferences, browser profiles and embedding.

namespace td::control::routes {

void register_browser_open_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Browser & Open", {
      {Get, "/browser-picker/last-open", &kOpenUrl, {}, &get_browser_picker_last_open},
      {keys::kPostBrowserPickerOpened, &kOpenUrl},
      {keys::kDeleteBrowserPickerPrefs, &kUrlRouting, "Forget every URL-routing preference."},
      {keys::kGetBrowserPickerPrefs, &kUrlRouting, "The stored URL-routing preferences by domain."},
      {keys::kPutBrowserPickerPrefs, &kUrlRouting, "Store one URL-routing preference {domain, destination, label}."},
      {keys::kGetBrowserProfiles, &kUrlRouting, "The browsers installed on the desktop and their profiles."},
      {keys::kPostOpenInProfile, &kOpenUrl, "Open a URL in a named browser and profile."},
      {keys::kPostOpenUrl, &kOpenUrl,
       "Open a URL for the user, through the browser picker or a stored preference.", nullptr, {}, false,
       {19, " {url}"}},
      {keys::kGetWebviewCanEmbed, &kEmbed, "Whether a page may be shown inside a web view (its framing headers)."},
      {keys::kGetWebviewProxy, &kEmbed, "Fetch a page for a web view that may not embed it directly."},
      {keys::kGetWikiProxy, &kEmbed, "Redirect into the wiki service.", nullptr, {}, true},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {keys::kDeleteBrowserPickerPrefsDomain, &kUrlRouting, {}, nullptr, {}, true},
  });
}

}  // namespace td::control::routes
