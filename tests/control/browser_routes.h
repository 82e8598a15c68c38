#pragma once

// The browser routes are the process's: a fixture that installs them with an opening of its own
// puts them back to "not available" when that opening goes, or a later test of the same process
// (the catalogue's every route, say) would reach an opening that is gone.

#include "control/dispatcher.h"
#include "control/route_keys.h"

namespace td::control::testing {

inline void uninstall_browser_routes() {
  for (const RouteKey key :
       {keys::kGetBrowserProfiles, keys::kGetAuthBrowserStatus, keys::kPostOpenInProfile, keys::kPostOpenUrl,
        keys::kPostBrowserPickerOpened}) {
    (void)install_route_handler(key, nullptr);
  }
}

}  // namespace td::control::testing
