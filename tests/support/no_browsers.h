#pragma once

// An opener for tests whose subject opens no web address: it sees none of this computer's
// browsers, asks no default-handler query and has no launcher and no front opener, so an open
// through it fails ("no browser exe found, default open failed: ") and starts nothing. A test of
// the opens hands its fixture's browsers instead.

#include <filesystem>

#include "base/clock.h"
#include "control/browsers.h"
#include "control/url_opener.h"

namespace td::test {

inline control::BrowserPlaces places_without_browsers() {
  return {.program_dirs = {},
          .home = "/nonexistent",
          .config_home = "/nonexistent",
          .flatpak_exports = "/nonexistent",
          .system_mimeapps = {},
          .default_handler_query = {}};
}

inline control::UrlOpener opener_without_browsers(base::Clock& clock = base::system_clock()) {
  return control::UrlOpener(
      {.places = places_without_browsers(), .front = {}, .launchers = {}, .activation = {}, .clock = clock});
}

}  // namespace td::test
