#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace td::shell {

// The shell serves the embedded pages under its own URL scheme, host "localhost". Pages under it
// send this origin with their requests to our loopback servers.
inline constexpr std::string_view kAppScheme = "tessaren-app";
inline constexpr std::string_view kAppOrigin = "tessaren-app://localhost";
// The page host in the http/https forms other platforms use for the same pages.
inline constexpr std::string_view kAppPageHost = "tessaren-app.localhost";

// The three shell page origins: the custom-scheme origin and the http and https forms of the
// page host. Every "is this our own page?" check compares against exactly these.
inline constexpr std::array<std::string_view, 3> kShellPageOrigins = {
    "tessaren-app://localhost", "http://tessaren-app.localhost", "https://tessaren-app.localhost"};

// The address of an embedded page: kAppOrigin followed by the path ("/first-run").
std::string app_url(std::string_view path = "/");

// The origin (scheme "://" host [":" port]) of an absolute URL or of an origin text: scheme and
// host in lower case, user information dropped, the default port of http/https/ws/wss dropped.
// nullopt when the text has no scheme and "//" authority, or an empty host.
std::optional<std::string> origin_of(std::string_view url);

// True when the URL's or origin text's origin is one of the shell page origins.
bool is_shell_page_origin(std::string_view url_or_origin);

}  // namespace td::shell
