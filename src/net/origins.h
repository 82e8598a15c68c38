#pragma once

#include <array>
#include <string_view>

namespace td::net {

// The custom URL scheme under which the application shell serves its embedded pages.
inline constexpr std::string_view kShellPageScheme = "tessaren-app";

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
