#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace td::net {

// The custom URL scheme under which the application shell serves its embedded pages.
inline constexpr std::string_view kShellPageScheme = "tessaren-app";

// The origin WebKitGTK gives the shell's pages on this platform. Unlike the http and https forms
// of the page host, which name whatever listens on port 80 or 443 of this computer, nobody else
// can serve a page under it.
inline constexpr std::string_view kShellPageSchemeOrigin = "tessaren-app://localhost";

// Whether this is a development build, where the development file server on port 1420 serves our
// pages (set with the CMake option TD_DEVELOPMENT_BUILD).
#ifndef TD_DEVELOPMENT_BUILD
#define TD_DEVELOPMENT_BUILD 0
#endif
inline constexpr bool kDevelopmentBuild = TD_DEVELOPMENT_BUILD != 0;
inline constexpr std::uint16_t kDevelopmentServerPort = 1420;

// The three origins of the application's own pages: the custom-scheme origin that WebKitGTK
// reports on Linux, and the http and https forms of the shell's page host. Every check of
// "is this our own page" compares against exactly these.
inline constexpr std::array<std::string_view, 3> shell_page_origins() {
  return {"tessaren-app://localhost", "http://tessaren-app.localhost",
          "https://tessaren-app.localhost"};
}

// Exact, case-sensitive comparison with the three shell page origins.
constexpr bool is_shell_page_origin(std::string_view origin) {
  for (std::string_view ours : shell_page_origins()) {
    if (origin == ours) return true;
  }
  return false;
}

}  // namespace td::net
